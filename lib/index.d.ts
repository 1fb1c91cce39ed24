// Types of corvantis-native, the host library: one call installs an update,
// one call recovers after a crash, one call relaunches into the new version.
// The add-ons are typed under their own export paths:
// corvantis-native/sysbridge and corvantis-native/menubadge.

import type { Architecture, LeaseHandle } from '../packages/daemon-management/index';

export type { Architecture, LeaseHandle };

/** Every rejection of the library carries one of these codes. */
export type UpdateErrorCode =
  | 'ERR_UPDATE_OPTIONS'
  | 'ERR_UPDATE_STAGING'
  | 'ERR_UPDATE_ARCHIVE'
  | 'ERR_UPDATE_SIGNATURE'
  | 'ERR_UPDATE_LEASE_BUSY'
  | 'ERR_UPDATE_LEASE'
  | 'ERR_UPDATE_INSTALL'
  | 'ERR_UPDATE_CLEANUP'
  | 'ERR_UPDATE_ABORTED'
  | 'ERR_UPDATE_RECORD'
  | 'ERR_UPDATE_RECOVERY'
  | 'ERR_UPDATE_RELAUNCH';

/** The steps of installUpdate, in order. */
export type InstallStep = 'extract' | 'verify' | 'lease' | 'open' | 'flush' | 'swap' | 'clean';

export declare class UpdateError extends Error {
  readonly name: 'UpdateError';
  readonly code: UpdateErrorCode;
  /** The step that failed: an InstallStep, or 'options', 'read', 'relaunch', 'adopt', 'recover'. */
  readonly step: string;
  /** The native error (or the program's error line) behind it, when there is one. */
  readonly cause?: unknown;
}

export interface InstallOptions {
  /** The downloaded archive: a private single-link file of this user. */
  archivePath: string;
  /** Its SHA-256, 64 lower-case hexadecimal digits. */
  archiveSha256: string;
  /** Its exact size in bytes, 1 to 8589934592. */
  archiveSize: number;
  /** The installed bundle's path; its parent is the Applications-style folder. */
  bundlePath: string;
  /** A private directory of this user on the same file system; created (mode 0700) when absent. */
  stagingPath: string;
  /** The code-signing requirement the new bundle must satisfy. */
  requirement: string;
  /** The version the new bundle must have. */
  version: string;
  architecture: Architecture;
  /** The version installed now, kept in the record so that recovery can report it. */
  installedVersion?: string;
  /** A delta against the installed bundle, applied when corvantis-delta is present; any failure falls back to the archive. */
  delta?: { path: string; sha256: string; size: number };
}

export interface StageResult {
  readonly version: string;
  readonly delta?: 'applied' | 'fell-back';
}

export interface InstallStagedOptions {
  bundlePath: string;
  stagingPath: string;
  requirement: string;
  version: string;
  architecture: Architecture;
  allowDowngrade?: boolean;
}

export interface ProgressEvent {
  /** 1-based number of the step. */
  step: number;
  steps: number;
  name: InstallStep;
  /** The word for a tray line: 'extracting', 'verifying', 'locking', 'opening', 'flushing', 'installing', 'cleaning'. */
  phase: string;
  /** Share of the road done, 0 to 1. */
  fraction: number;
  /** false when the step starts, true when it has finished. */
  done: boolean;
  /** Bytes handled, where the library knows them (the archive's size after extraction). */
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
  /** Honoured between the steps up to the swap; after the swap the road only goes forward. */
  signal?: AbortSignal;
  onProgress?(event: ProgressEvent): void;
  log?: Logger;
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
  readonly outcome: 'nothing' | 'rolled-back' | 'completed' | 'discarded';
  /** The version now installed, when the record knew it; null otherwise. */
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
  /** "NAME=value" entries; this process's environment when absent. CORVANTIS_UPDATE_LEASE is added. */
  env?: readonly string[];
}

export function stageUpdate(options: InstallOptions, call?: CallOptions): Promise<StageResult>;
export function installStagedUpdate(options: InstallStagedOptions, call?: CallOptions): Promise<InstallResult>;
export function installUpdate(options: InstallOptions, call?: CallOptions): Promise<InstallResult>;
export function releaseUpdateLease(lease: LeaseHandle | null): undefined;
/** Finishes or rolls back what a crash left; always ends with one whole installed version and nothing staged. */
export function recoverUpdate(options: RecoverOptions, call?: Omit<CallOptions, 'signal'>): Promise<RecoverResult>;
/** Hands the lease across an exec and replaces the process; returns only by throwing. */
export function relaunch(update: InstallResult, options: RelaunchOptions): never;
/** In the relaunched program: takes the lease over; null when not started by relaunch(). */
export function adoptUpdateLease(bundlePath: string, descriptor?: number | string): LeaseHandle | null;
/** The codes above, as a list. */
export const codes: readonly UpdateErrorCode[];
/** Name of the node:diagnostics_channel the library publishes one message to per step event. */
export const diagnosticsChannel: 'corvantis-native:update';
