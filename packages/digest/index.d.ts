// The digest add-on (digest.node): an incremental SHA-256 whose updates run
// on a worker thread. The library's downloads use it; the package has no
// export path for it. A refused call throws a plain Error with the fixed
// text "The SHA-256 digest could not be computed.".
//
// createSha256 and finishSha256 run on the calling JavaScript thread;
// updateSha256 returns a promise and hashes on a worker thread. Handles
// belong to the thread that made them.

export {};

declare const digestBrand: unique symbol;

/** An incremental SHA-256 digest. */
export interface Sha256Digest {
  readonly [digestBrand]: true;
}

export function createSha256(): Sha256Digest;
/** Hashes the Buffers in order, after every earlier update, on a worker
 *  thread; another update or finishSha256 before it settles is refused.
 *  Leave the Buffers unchanged until it settles. Any refused or failed
 *  update fails the digest: finishSha256 then throws. */
export function updateSha256(digest: Sha256Digest, buffers: readonly Buffer[]): Promise<undefined>;
/** The digest of everything hashed, as 64 lower-case hexadecimal digits; once only. */
export function finishSha256(digest: Sha256Digest): string;
