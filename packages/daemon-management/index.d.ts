// Types of the sysbridge add-on (dist/native/<platform>-<arch>/sysbridge.node,
// loaded as corvantis-native/sysbridge).
//
// Every function demands exactly its number of arguments (applicationMemory
// reads none). Failures throw a plain Error with a fixed message and no
// code; the one coded error is LeaseUnownedError. `null` always means a
// defined outcome (an absent entry or record, a lock held elsewhere).
//
// Every function runs synchronously on the calling JavaScript thread except
// verifyMacBundle and applicationMemory, which return promises and do their
// work on a worker thread. syncMacUpdateTree and removeMacUpdateTree walk a
// whole tree before they return and can hold the event loop for seconds on a
// large bundle: the host library runs them in a worker_threads worker.
// Handles belong to the thread that made them; a worker opens its own.

// Without an export list every top-level declaration of a declaration file
// counts as exported; the empty one below keeps the brands private.
export {};

declare const directoryBrand: unique symbol;
declare const leaseBrand: unique symbol;
declare const lockBrand: unique symbol;
declare const identityBrand: unique symbol;

/** "device:inode" of one directory inode, as inspectMacUpdateDirectory or a
 *  handle's identity gives it; a plain string is not one. */
export type Identity = string & { readonly [identityBrand]: true };

/** One path component: 1 to 255 bytes, not "." or "..", without "/", "\\", ":" or NUL. */
export type LeafName = string;

/** A directory pinned by device and inode; re-validated on every use. */
export interface DirectoryHandle {
  readonly [directoryBrand]: true;
  /** Identity of the directory itself. */
  readonly identity: Identity;
  /** The directory's resolved path, without symbolic links. */
  readonly path: string;
}

/** A shared or exclusive installation lease on a bundle. */
export interface LeaseHandle {
  readonly [leaseBrand]: true;
}

/** An exclusive ownership lock on a private lock file. */
export interface OwnershipLock {
  readonly [lockBrand]: true;
}

/** Thrown by acquireMacUpdateLease for a bundle of another user without a lock file. */
export interface LeaseUnownedError extends Error {
  readonly code: 'MAC_UPDATE_LEASE_UNOWNED';
  readonly message: 'The macOS installation bundle is owned by another user and has no installation lock.';
}

export type Architecture = 'arm64' | 'x86_64';

export interface MemoryFootprint {
  /** Total physical footprint of this process and every descendant, in bytes.
   *  On Linux a process's footprint is its private anonymous memory plus its
   *  swap (RssAnon + VmSwap of /proc/PID/status), not its RSS: shared
   *  libraries and file pages that the kernel can drop are not counted. */
  readonly bytes: number;
  /** Processes measured: 1 to 512. */
  readonly processCount: number;
  readonly metric: 'PhysicalFootprint';
}

// Process lifetime and relaunch.

/** Exclusive lock on a private lock file (created when absent); null when held elsewhere. */
export function acquireLock(path: string): OwnershipLock | null;
export function releaseLock(lock: OwnershipLock): undefined;
/** Kills this process's group when the descriptor's other end closes. The process must lead its group. */
export function guardParent(descriptor: number): undefined;
/** Replaces the process image; returns only by throwing. `env` holds "NAME=value" strings. */
export function replaceProcess(path: string, args: readonly string[], env: readonly string[]): never;

// Memory.

export function applicationMemory(): Promise<MemoryFootprint>;

// Signed bundle verification.

/** Resolves when the bundle's signature satisfies the requirement and it has the version and architecture. */
export function verifyMacBundle(bundlePath: string, requirement: string, version: string,
  architecture: Architecture): Promise<undefined>;

// Update directory transactions.

export function openMacUpdateDirectory(path: string, isPrivate: boolean): DirectoryHandle;
export function closeMacUpdateDirectory(handle: DirectoryHandle): undefined;
/** True when the empty directory was removed; false when it was not empty.
 *  `child` must be a private handle. */
export function removeEmptyMacUpdateDirectory(parent: DirectoryHandle, leaf: LeafName, child: DirectoryHandle): boolean;
export function syncMacUpdateDirectory(handle: DirectoryHandle): undefined;
/** Flushes the tree `leaf` bottom-up. `handle` must be a private handle (opened
 *  with isPrivate true). Synchronous: the whole walk runs before it returns. */
export function syncMacUpdateTree(handle: DirectoryHandle, leaf: LeafName, identity: Identity): undefined;
/** Removes the tree `leaf`. `handle` must be a private handle. Synchronous. */
export function removeMacUpdateTree(handle: DirectoryHandle, leaf: LeafName, identity: Identity): undefined;
/** Identity of the directory `leaf`; null when absent; throws for anything but a directory. */
export function inspectMacUpdateDirectory(handle: DirectoryHandle, leaf: LeafName): Identity | null;
/** The transaction record's bytes, or null when there is none. The record
 *  calls need a private handle. */
export function readMacUpdateRecord(handle: DirectoryHandle): Buffer | null;
export function removeMacUpdateRecord(handle: DirectoryHandle, expected: Buffer): undefined;
export function writeMacUpdateRecord(handle: DirectoryHandle, content: Buffer): undefined;
export function exchangeMacUpdateDirectories(
  first: DirectoryHandle, firstLeaf: LeafName, firstIdentity: Identity,
  second: DirectoryHandle, secondLeaf: LeafName, secondIdentity: Identity): undefined;
export function publishMacUpdateDirectory(
  destination: DirectoryHandle, destinationLeaf: LeafName,
  source: DirectoryHandle, sourceLeaf: LeafName, sourceIdentity: Identity): undefined;

// Installation lease.

/** Null when the lease is held elsewhere in a conflicting mode. May throw LeaseUnownedError. */
export function acquireMacUpdateLease(bundlePath: string, exclusive: boolean): LeaseHandle | null;
/** Takes over a lease prepared before an exec, by its inherited descriptor number. */
export function adoptMacUpdateLease(bundlePath: string, descriptor: number): LeaseHandle;
/** An inheritable duplicate of the lock descriptor, to pass across replaceProcess. */
export function prepareMacUpdateLeaseExec(lease: LeaseHandle): number;
export function cancelMacUpdateLeaseExec(lease: LeaseHandle): undefined;
export function releaseMacUpdateLease(lease: LeaseHandle): undefined;
export function validateMacUpdateLease(lease: LeaseHandle): undefined;
