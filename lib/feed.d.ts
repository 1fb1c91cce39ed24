// Types of the signed update feed's client: checkForUpdate, downloadUpdate
// and updateFromFeed (re-exported by lib/index.d.ts). The feed's format is
// described in lib/release/FEED.md.

import type { Architecture, Logger, ProgressEvent, StageResult } from './index';

export interface FeedOptions {
  /** The feed's https (or http) URL; the files it lists are relative to it or absolute. */
  feedUrl: string;
  /** Trusted Ed25519 public keys, each the base64 of its raw 32 bytes. */
  publicKeys: readonly string[];
  /** How many distinct trusted keys must have signed the feed; 1 by default. */
  threshold?: number;
  /** A private directory of this user (mode 0700, made when absent): the highest serial accepted and the rollout bucket. */
  stateDirectory: string;
  installedVersion: string;
  architecture: Architecture;
  /** 'stable' by default. */
  channel?: string;
  /** When given, a feed for another bundle identifier is refused. */
  product?: string;
  /** PEM certificates trusted besides the system's; certificate checking cannot be turned off. */
  ca?: string | Buffer | ReadonlyArray<string | Buffer>;
}

export interface FeedFile {
  /** Absolute URL. */
  readonly url: string;
  readonly sha256: string;
  readonly size: number;
}

/** What this installation is offered. */
export interface FeedUpdate {
  readonly version: string;
  readonly critical: boolean;
  readonly notes: string | null;
  readonly archive: FeedFile;
  /** The delta whose from is the installed version, if the release lists one. */
  readonly delta: FeedFile | null;
}

export interface FeedCallOptions {
  signal?: AbortSignal;
  log?: Logger;
  /** A transfer stalls when less than 16 KiB (or the rest) arrives in this many ms; 30000 by default. */
  stallTimeout?: number;
}

export interface DownloadProgressEvent {
  name: 'download';
  phase: 'downloading';
  /** The file's name in the download directory, less its random suffix. */
  file: string;
  bytes: number;
  total: number;
  fraction: number;
  done: boolean;
}

export interface DownloadOptions {
  /** A private directory of this user (mode 0700, made when absent). */
  downloadDirectory: string;
  signal?: AbortSignal;
  /** At least every 250 ms while bytes arrive, and at the start and end of each file. */
  onProgress?(event: DownloadProgressEvent): void;
  /** Which files to fetch; both by default (the delta only when one is offered). */
  parts?: ReadonlyArray<'delta' | 'archive'>;
  /** As in FeedCallOptions. */
  stallTimeout?: number;
  /** Trusted certificates; by default those given to checkForUpdate. */
  ca?: FeedOptions['ca'];
}

export interface DownloadedFile {
  /** A private single-link file of this user. */
  readonly path: string;
  readonly sha256: string;
  readonly size: number;
}

export interface DownloadResult {
  readonly delta: DownloadedFile | null;
  readonly archive: DownloadedFile | null;
}

export interface UpdateFromFeedOptions extends FeedOptions {
  bundlePath: string;
  stagingPath: string;
  requirement: string;
  downloadDirectory: string;
}

export interface UpdateFromFeedCallOptions extends FeedCallOptions {
  onProgress?(event: ProgressEvent | DownloadProgressEvent): void;
}

export interface FeedStageResult {
  readonly version: string;
  /** null when no delta was offered. */
  readonly delta: StageResult['delta'] | null;
  readonly critical: boolean;
}

export function checkForUpdate(options: FeedOptions, call?: FeedCallOptions): Promise<FeedUpdate | null>;
export function downloadUpdate(update: FeedUpdate, options: DownloadOptions): Promise<DownloadResult>;
/** Check, download and stage; the host installs what was staged at quit with installStagedUpdate. */
export function updateFromFeed(options: UpdateFromFeedOptions, call?: UpdateFromFeedCallOptions): Promise<FeedStageResult | null>;

