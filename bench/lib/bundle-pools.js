'use strict';
// Python that the bundle writers of the benchmarks share, placed after
// their own rng (random.Random) and binary_pool (incompressible bytes):
// text_pool, words of text; blob(pool, size), random slices of a pool
// joined, so that no two files are alike; binary(size), machine code, of
// which about a quarter compresses.
const BUNDLE_POOLS = String.raw`
words = [bytes(rng.choice(b"etaoinshrdlucmfwypvbgkjqxz") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
text_pool = b" ".join(rng.choice(words) for _ in range(1500000))

def blob(pool, size):
    parts, left = [], size
    while left:
        start = rng.randrange(0, len(pool) - 1)
        piece = pool[start:start + left]
        parts.append(piece)
        left -= len(piece)
    return b"".join(parts)

def binary(size):
    return blob(binary_pool, size * 3 // 4) + blob(text_pool, size - size * 3 // 4)
`;

module.exports = { BUNDLE_POOLS };
