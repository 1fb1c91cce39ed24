// How a host script uses the add-ons, checked by the TypeScript compiler:
// the road of one update installation with typed handles and results.
import type * as Sysbridge from '../../packages/daemon-management/index';
import type * as Menubadge from '../../desktop/index';

const native = `${__dirname}/../../dist/native/${process.platform}-${process.arch}`;
const sysbridge: typeof Sysbridge = require(`${native}/sysbridge.node`);
const menubadge: typeof Menubadge = require(`${native}/menubadge.node`);

function isUnowned(error: unknown): error is Sysbridge.LeaseUnownedError {
  return error instanceof Error && (error as { code?: unknown }).code === 'MAC_UPDATE_LEASE_UNOWNED';
}

export async function installUpdate(applicationsPath: string, stagingPath: string, requirement: string,
  version: string, architecture: Sysbridge.Architecture): Promise<number> {
  menubadge.configureTrayStatus(['verifying', 'installing']);
  menubadge.updateTrayStatus('Corvantis', 'verifying', null, null);
  await sysbridge.verifyMacBundle(`${stagingPath}/Corvantis.app`, requirement, version, architecture);

  let lease: Sysbridge.LeaseHandle | null;
  try {
    lease = sysbridge.acquireMacUpdateLease(`${applicationsPath}/Corvantis.app`, true);
  } catch (error) {
    if (isUnowned(error)) return -1;
    throw error;
  }
  if (lease === null) return -1;

  const applications: Sysbridge.DirectoryHandle = sysbridge.openMacUpdateDirectory(applicationsPath, false);
  const staging = sysbridge.openMacUpdateDirectory(stagingPath, true);
  const installed = sysbridge.inspectMacUpdateDirectory(applications, 'Corvantis.app');
  const staged = sysbridge.inspectMacUpdateDirectory(staging, 'Corvantis.app');
  if (installed === null || staged === null) throw new Error('nothing to swap');

  menubadge.updateTrayStatus('Corvantis', 'installing', 0.5, null);
  sysbridge.syncMacUpdateTree(staging, 'Corvantis.app', staged);
  const record = Buffer.from(JSON.stringify({ installed, staged }));
  sysbridge.writeMacUpdateRecord(staging, record);
  const previous: Buffer | null = sysbridge.readMacUpdateRecord(staging);
  if (previous === null || !previous.equals(record)) throw new Error('record lost');
  sysbridge.exchangeMacUpdateDirectories(applications, 'Corvantis.app', installed, staging, 'Corvantis.app', staged);
  sysbridge.removeMacUpdateTree(staging, 'Corvantis.app', installed);
  sysbridge.removeMacUpdateRecord(staging, record);
  sysbridge.closeMacUpdateDirectory(applications);
  sysbridge.closeMacUpdateDirectory(staging);

  const memory: Sysbridge.MemoryFootprint = await sysbridge.applicationMemory();
  menubadge.updateTrayStatus('Corvantis', 'installing', null, `${Math.round(memory.bytes / 1048576)} MiB`);

  const descriptor: number = sysbridge.prepareMacUpdateLeaseExec(lease);
  return descriptor;
}

export function relaunch(descriptor: number, script: string): never {
  const environment = Object.entries(process.env).map(([name, value]) => `${name}=${value ?? ''}`);
  return sysbridge.replaceProcess(process.execPath, [script, String(descriptor)], environment);
}

export function ownership(path: string): boolean {
  const lock: Sysbridge.OwnershipLock | null = sysbridge.acquireLock(path);
  if (lock === null) return false;
  sysbridge.releaseLock(lock);
  return true;
}

// What the compiler must refuse: a lease where a directory handle belongs.
export function refused(lease: Sysbridge.LeaseHandle): void {
  // @ts-expect-error a lease handle is not a directory handle
  sysbridge.syncMacUpdateDirectory(lease);
  // @ts-expect-error a plain string is not an identity
  const forged: Sysbridge.Identity = '1:2';
  void forged;
  // @ts-expect-error only the two architectures exist
  void sysbridge.verifyMacBundle('/Applications/Corvantis.app', 'always', '1', 'ppc');
}
