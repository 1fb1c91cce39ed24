// How a host script drives the tray status, checked by the TypeScript
// compiler against desktop/index.d.ts: phase words kept in a constant list
// are accepted as they are, and wrong arguments are refused.
import type * as Menubadge from '../../index';

const menubadge: typeof Menubadge = require(`${__dirname}/menubadge.node`);

const PHASES = ['loading', 'downloading', 'generating'] as const;
const fromSettings: ReadonlyArray<string> = Object.freeze(['queued']);

menubadge.configureTrayStatus(PHASES);
menubadge.configureTrayStatus(fromSettings);
menubadge.configureTrayStatus([...PHASES, 'queued']);
menubadge.expectTrayStatus(1);
menubadge.updateTrayStatus('mistral-7b', PHASES[2], 0.42, null);
menubadge.updateTrayStatus('mistral-7b', 'queued', null, '2 ahead');

// @ts-expect-error the words are strings
menubadge.configureTrayStatus([1, 2]);
// @ts-expect-error the fraction is a number or null, never undefined
menubadge.updateTrayStatus('m', 'p', undefined, null);
// @ts-expect-error all four arguments are required
menubadge.updateTrayStatus('m', 'p', 0.5);
