// menubadge: the status line inside one item of the tray menu. Call every
// function on the main (JavaScript) thread. Each refuses bad arguments with
// a TypeError and then leaves the state as it was.

/** Hands over the phase words (they size the view when it is built) and
 *  starts watching menus for added items. Throws "configureTrayStatus
 *  expects the phase words". */
export function configureTrayStatus(words: readonly string[]): undefined;

/** Names the index at which the next added menu item shall take the
 *  status view; a negative index takes none. Read as a 32-bit integer.
 *  Throws "expectTrayStatus expects an item index after configuration". */
export function expectTrayStatus(index: number): undefined;

/** Sets what the line shows: the model name, the phase word and, at the
 *  right end, a percentage with a ring (fraction 0 or more), a spinning
 *  ring (fraction null or negative), or text in place of the ring. The
 *  line is as wide as what it shows; a model name too long for its room is
 *  cut in the middle, a phase or text at the end, with an ellipsis.
 *  Percentages past the 32-bit range show 2147483647%. Throws
 *  "updateTrayStatus expects a model, a phase, a fraction or null, and
 *  text or null". */
export function updateTrayStatus(model: string, phase: string, fraction: number | null, text: string | null): undefined;
