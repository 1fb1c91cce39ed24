/*
 * The limits of one bundle tree, shared by what extracts a tree and what
 * later flushes and removes it: a tree that the extractor admits must
 * always be within reach of the walkers, or it could never be flushed nor
 * removed, and the staging directory that holds it would stay blocked.
 *
 * How the walkers count, and so how everything else must count:
 *
 * - Depth: the top directory of the tree (the bundle root) is at depth 0; a
 *   subdirectory of a directory at depth d is at depth d + 1. Directories
 *   may exist down to depth TREE_DEPTH_LIMIT; a directory deeper than that
 *   is refused. A regular file or a symbolic link may sit in a directory at
 *   depth TREE_DEPTH_LIMIT. Symbolic links are never followed, so a link to
 *   a directory adds no depth. In path terms: "Corvantis.app" has depth 0,
 *   "Corvantis.app/a" (a directory) depth 1.
 * - Names: every name below the top directory counts once, at every level
 *   and of every type, directories made implicitly as parents included; the
 *   top directory itself does not count. A tree holds at most
 *   TREE_NAME_LIMIT names.
 * - Bytes: the sizes of all regular files of the tree add up to at most
 *   TREE_BYTE_LIMIT; exactly that much is allowed.
 */
#ifndef CORVANTIS_TREE_LIMITS_H
#define CORVANTIS_TREE_LIMITS_H

#define TREE_DEPTH_LIMIT 64
#define TREE_NAME_LIMIT 65536
#define TREE_BYTE_LIMIT 8589934592ULL /* 8 GiB */

#endif
