// The host library as a host script uses it, checked by the TypeScript
// compiler against lib/index.d.ts: install, report progress, branch on codes,
// recover on start-up, relaunch.
import type * as Library from '../../lib/index';

const corvantis: typeof Library = require('../../lib/index.js');

export async function update(archive: { path: string; sha256: string; size: number }, signal: AbortSignal,
  delta?: { path: string; sha256: string; size: number }): Promise<string> {
  const outcome = await corvantis.recoverUpdate({
    bundlePath: '/Applications/Corvantis.app', stagingPath: '/var/tmp/corvantis-staging',
    requirement: 'identifier "com.corvantis.desktop"', architecture: 'arm64',
  });
  if (outcome.outcome === 'discarded' && outcome.code === 'ERR_UPDATE_SIGNATURE') console.warn(outcome.error?.message);
  try {
    const installed: Library.InstallResult = await corvantis.installUpdate({
      archivePath: archive.path, archiveSha256: archive.sha256, archiveSize: archive.size,
      bundlePath: '/Applications/Corvantis.app', stagingPath: '/var/tmp/corvantis-staging',
      requirement: 'identifier "com.corvantis.desktop"', version: '2.0.0', architecture: 'arm64', delta,
    }, {
      signal, log: console,
      onProgress: ({ step, steps, phase, fraction }) => console.log(`${step}/${steps} ${phase} ${Math.round(fraction * 100)}%`),
    });
    if (installed.delta === 'fell-back') console.warn('the delta did not fit; the full archive was installed');
    corvantis.relaunch(installed, { path: process.execPath, args: (descriptor) => ['app.js', String(descriptor)] });
  } catch (error) {
    if (error instanceof corvantis.UpdateError && error.code === 'ERR_UPDATE_LEASE_BUSY') return 'later';
    throw error;
  }
}

// Stage while the application runs, install at quit, branch on reasons.
export async function stageThenQuit(archive: { path: string; sha256: string; size: number }): Promise<void> {
  const where = { bundlePath: '/Applications/Corvantis.app', stagingPath: '/var/tmp/corvantis-staging' } as const;
  const common = { ...where, requirement: 'identifier "com.corvantis.desktop"', version: '2.0.0', architecture: 'arm64' } as const;
  try {
    const staged: Library.StageResult = await corvantis.stageUpdate({
      ...common, archivePath: archive.path, archiveSha256: archive.sha256, archiveSize: archive.size,
    });
    console.log(`Corvantis ${staged.version} installs when you quit`);
  } catch (error) {
    if (error instanceof corvantis.UpdateError && error.code === 'ERR_UPDATE_ARCHIVE' && error.reason === 'digest') return;
    if (error instanceof corvantis.UpdateError && error.code === 'ERR_UPDATE_DOWNGRADE') return;
    throw error;
  }
  const installed = await corvantis.installStagedUpdate(common, {
    onProgress: ({ name, phase, bytes }) => console.log(`${name}: ${phase}${bytes === undefined ? '' : ` ${bytes} bytes`}`),
  });
  installed.release();
  const adopted = corvantis.adoptUpdateLease(where.bundlePath);
  corvantis.releaseUpdateLease(adopted);
  const recovered = await corvantis.recoverUpdate({ ...where, requirement: common.requirement, architecture: 'arm64' });
  if (recovered.outcome === 'pending') console.log(`${recovered.version} waits`);
}

export function listen(message: Library.DiagnosticsMessage): Library.CorvantisErrorCode | undefined {
  const phase: Library.Phase = 'installing';
  void phase;
  if (message.event === 'error') return message.code;
  return message.identities.staged === null ? 'ERR_CORVANTIS_NATIVE_MISSING' : undefined;
}

export function refused(): void {
  // @ts-expect-error phases are a closed set
  const phase: Library.Phase = 'downloading';
  void phase;
  // @ts-expect-error reasons are a closed set
  const reason: Library.UpdateErrorReason = 'because';
  void reason;
  // @ts-expect-error the install at quit takes no archive
  void corvantis.installStagedUpdate({ bundlePath: '/a', stagingPath: '/b', requirement: 'r', version: '1', architecture: 'arm64', archivePath: '/c' });
  // @ts-expect-error codes are a closed set
  const code: Library.UpdateErrorCode = 'ERR_SOMETHING';
  void code;
  // @ts-expect-error recovery takes no version
  void corvantis.recoverUpdate({ bundlePath: '/a', stagingPath: '/b', requirement: 'r', architecture: 'arm64', version: '1' });
  // @ts-expect-error a delta needs its digest and size
  void corvantis.installUpdate({ archivePath: '/a', archiveSha256: '0', archiveSize: 1, bundlePath: '/b', stagingPath: '/c', requirement: 'r', version: '1', architecture: 'arm64', delta: { path: '/d' } });
  // @ts-expect-error only the two architectures exist
  void corvantis.installUpdate({ archivePath: '/a', archiveSha256: '0', archiveSize: 1, bundlePath: '/b', stagingPath: '/c', requirement: 'r', version: '1', architecture: 'ppc' });
}
