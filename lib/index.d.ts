// Types of corvantis-native, the host library: stage an update while the
// application runs and install it at quit (or both at once), recover after
// a crash, relaunch into the new version. The add-ons are typed under their
// own export paths: corvantis-native/sysbridge and corvantis-native/menubadge.

import type { Architecture, LeaseHandle } from '../packages/daemon-management/index';

export type { Architecture, LeaseHandle };

/** The codes of the library's UpdateErrors. */
export type UpdateErrorCode =
  | 'ERR_UPDATE_OPTIONS'
  | 'ERR_UPDATE_STAGING'
  | 'ERR_UPDATE_ARCHIVE'
  | 'ERR_UPDATE_SIGNATURE'
  | 'ERR_UPDATE_DOWNGRADE'
  | 'ERR_UPDATE_LEASE_BUSY'
  | 'ERR_UPDATE_LEASE'
  | 'ERR_UPDATE_INSTALL'
  | 'ERR_UPDATE_CLEANUP'
  | 'ERR_UPDATE_ABORTED'
  | 'ERR_UPDATE_RECORD'
  | 'ERR_UPDATE_RECOVERY'
  | 'ERR_UPDATE_RELAUNCH'
  | 'ERR_UPDATE_FEED'
  | 'ERR_UPDATE_FEED_SIGNATURE'
  | 'ERR_UPDATE_FEED_EXPIRED'
  | 'ERR_UPDATE_FEED_ROLLBACK'
  | 'ERR_UPDATE_DOWNLOAD';

/** Every code an error of the package can carry: the library's, and the
 *  loader's when the package has no binaries for this platform. */
export type CorvantisErrorCode = UpdateErrorCode | 'ERR_CORVANTIS_NATIVE_MISSING';

/** The steps of the roads. stageUpdate: extract, verify, flush.
 *  installStagedUpdate: lease, open, verify, swap, clean. installUpdate:
 *  extract, verify, flush, lease, open, swap, clean. recoverUpdate: lease,
 *  open, verify, swap, clean (those it needs). */
export type InstallStep = 'extract' | 'verify' | 'flush' | 'lease' | 'open' | 'swap' | 'clean';

/** The word for a tray line, one per step, in the order of InstallStep. */
export type Phase = 'extracting' | 'verifying' | 'flushing' | 'locking' | 'opening' | 'installing' | 'cleaning';

/** Where an error arose: a step, or the call's checks and the calls around the roads. */
export type ErrorStep =
  | InstallStep
  | 'options' | 'read' | 'relaunch' | 'adopt' | 'release' | 'recover'
  | 'install' | 'stage' | 'install-staged'
  | 'check' | 'download';

/** What the library found out after a failure, beside the code:
 *  ERR_UPDATE_ARCHIVE: 'size', 'digest', 'not-private' (links, owner, mode),
 *  'unsafe-content' (the extractor's rules); a delta that fell back is
 *  published with 'delta'.
 *  ERR_UPDATE_SIGNATURE: 'requirement-syntax', 'requirement', 'version',
 *  'architecture', 'signature' (the message names the first file that differs).
 *  ERR_UPDATE_STAGING: 'busy' (another installation is using it),
 *  'not-empty', 'nothing-staged', 'unfinished' (recoverUpdate finishes it),
 *  'other-version', 'replaced'. */
export type UpdateErrorReason =
  | 'size' | 'digest' | 'not-private' | 'unsafe-content' | 'delta'
  | 'requirement-syntax' | 'requirement' | 'version' | 'architecture' | 'signature'
  | 'busy' | 'not-empty' | 'nothing-staged' | 'unfinished' | 'other-version' | 'replaced';

/** Every error the library raises counts as an UpdateError (instanceof),
 *  also option errors, which are TypeError or RangeError, and aborts, whose
 *  name is 'AbortError'. */
export declare class UpdateError extends Error {
  readonly name: 'UpdateError' | 'AbortError' | 'TypeError' | 'RangeError';
  readonly code: UpdateErrorCode;
  readonly step: ErrorStep;
  /** Present where the library could find out why. */
  readonly reason?: UpdateErrorReason;
  /** The native error (or the program's error line, or the abort's reason) behind it, when there is one. */
  readonly cause?: unknown;
}

export interface DeltaOptions {
  path: string;
  sha256: string;
  size: number;
}

export interface InstallOptions {
  /** The downloaded archive: a private single-link file of this user. */
  archivePath: string;
  /** Its SHA-256, 64 lower-case hexadecimal digits. */
  archiveSha256: string;
  /** Its exact size in bytes, 1 to 8589934592. */
  archiveSize: number;
  /** The installed bundle's path, not a symbolic link, without a trailing slash; its parent is the Applications-style folder. */
  bundlePath: string;
  /** A private directory of this user on the bundle's file system, outside the bundle; created (mode 0700) when absent. */
  stagingPath: string;
  /** The code-signing requirement the new bundle must satisfy. */
  requirement: string;
  /** The version the new bundle must have; it must be newer than the installed bundle's own. */
  version: string;
  architecture: Architecture;
  /** The version installed now, kept in the record so that recovery can report it. */
  installedVersion?: string | undefined;
  /** A delta against the installed bundle, applied when corvantis-delta is present; any failure falls back to the archive. */
  delta?: DeltaOptions | null | undefined;
  /** Installs a version that is not newer than the installed one. */
  allowDowngrade?: boolean | undefined;
}

export interface InstallStagedOptions {
  bundlePath: string;
  stagingPath: string;
  requirement: string;
  /** The version that was staged. */
  version: string;
  architecture: Architecture;
  allowDowngrade?: boolean | undefined;
}

export interface ProgressEvent {
  /** 1-based number of the step. */
  step: number;
  steps: number;
  name: InstallStep;
  phase: Phase;
  /** Share of the road done, 0 to 1. */
  fraction: number;
  /** false when the step starts (and while it runs), true when it has finished. */
  done: boolean;
  /** Bytes handled, where the library knows them: written so far while
   *  extracting, the tree being flushed while flushing (both at least every
   *  250 ms), the archive's or delta's size when extraction ends. */
  bytes?: number;
}

/** Any object with some of these methods; console fits. */
export interface Logger {
  debug?(message: string, details?: object): void;
  info?(message: string, details?: object): void;
  warn?(message: string, details?: object): void;
  error?(message: string, details?: object): void;
}

export interface CallOptions {
  /** Honoured between the steps up to the swap; after the swap the road only goes forward. Any object with an AbortSignal's shape. */
  signal?: AbortSignal | undefined;
  /** What it throws is published on the diagnostics channel ('callback-failed') and changes nothing. */
  onProgress?: ((event: ProgressEvent) => void) | undefined;
  log?: Logger | undefined;
}

export interface StageResult {
  readonly version: string;
  /** Present when a delta was given: whether it made the staged bundle or the full archive did. */
  readonly delta?: 'applied' | 'fell-back';
}

export interface InstallResult {
  readonly version: string;
  readonly bundlePath: string;
  /** Present when a delta was given: whether it made the new bundle or the full archive did. */
  readonly delta?: 'applied' | 'fell-back';
  /** The exclusive lease, held until relaunch() hands it on or release() frees it (not enumerable). */
  readonly lease: LeaseHandle;
  release(): undefined;
}

export interface RecoverOptions {
  bundlePath: string;
  stagingPath: string;
  requirement: string;
  architecture: Architecture;
}

export interface RecoverResult {
  /** 'pending': a staged update that still verifies and is newer waits for installStagedUpdate. */
  readonly outcome: 'nothing' | 'rolled-back' | 'completed' | 'discarded' | 'pending';
  /** 'pending': the staged version; otherwise the version now installed, when known; null otherwise. */
  readonly version: string | null;
  /** For 'discarded': why the staged bundle was not installed. */
  readonly code?: UpdateErrorCode;
  readonly error?: UpdateError;
}

export interface RelaunchOptions {
  /** Absolute path of the program to become. */
  path: string;
  /** Its arguments, or a function of the lease descriptor's number that gives them. */
  args?: readonly string[] | ((descriptor: number) => readonly string[]);
  /** "NAME=value" entries, or a function of the descriptor's number that gives them; this process's environment when absent. CORVANTIS_UPDATE_LEASE is added. */
  env?: readonly string[] | ((descriptor: number) => readonly string[]);
}

/** One message on the diagnostics channel per step event. */
export interface DiagnosticsMessage {
  readonly operation: 'stage' | 'install-staged' | 'install' | 'recover';
  /** The step, or 'rollback' and 'done' for what follows a road. */
  readonly step: InstallStep | 'rollback' | 'done';
  /** 'start', 'end' and 'error' for every step; notes such as 'delta-applied',
   *  'delta-fallback', 'recorded', 'swap-stands', 'rolled-back', 'still-staged',
   *  'callback-failed', and a recovery's outcome. */
  readonly event: string;
  /** Identities ("device:inode") of the directories involved, as far as known. */
  readonly identities: {
    readonly staging?: string;
    readonly applications?: string;
    readonly installed?: string | null;
    readonly staged?: string | null;
  };
  readonly code?: UpdateErrorCode;
  readonly reason?: UpdateErrorReason;
  readonly message?: string;
  readonly [detail: string]: unknown;
}

/** While the application runs: extract (or apply the delta), verify, flush; the update then waits in staging, also across restarts. Takes no lease. */
export function stageUpdate(options: InstallOptions, call?: CallOptions): Promise<StageResult>;
/** At quit: takes the exclusive lease, checks the staged tree is the one staged and still verifies, swaps it in and removes the old tree. */
export function installStagedUpdate(options: InstallStagedOptions, call?: CallOptions): Promise<InstallResult>;
/** stageUpdate then installStagedUpdate in one call. */
export function installUpdate(options: InstallOptions, call?: CallOptions): Promise<InstallResult>;
/** Finishes or rolls back what a crash left; keeps a pending staged update. */
export function recoverUpdate(options: RecoverOptions, call?: CallOptions): Promise<RecoverResult>;
/** Hands the lease across an exec and replaces the process; returns only by throwing. */
export function relaunch(update: InstallResult, options: RelaunchOptions): never;
/** In the relaunched program: takes the lease over; null when not started by relaunch(). */
export function adoptUpdateLease(bundlePath: string, descriptor?: number | string): LeaseHandle | null;
/** Frees an adopted lease (or an installation's); null does nothing. */
export function releaseUpdateLease(lease: LeaseHandle | null): undefined;
/** The library's codes, as a list. */
export const codes: readonly UpdateErrorCode[];
/** Name of the node:diagnostics_channel the library publishes DiagnosticsMessages to. */
export const diagnosticsChannel: 'corvantis-native:update';

export * from './feed';
