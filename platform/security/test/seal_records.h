/*
 * Two readings of one resource seal compared record by record: the tests
 * and the fuzz target hold the streaming reader to what a whole reading
 * of the same list gives.
 */
#ifndef CORVANTIS_SECURITY_TEST_SEAL_RECORDS_H
#define CORVANTIS_SECURITY_TEST_SEAL_RECORDS_H

#include <string.h>

#include "seal_reader.h"

static inline int
sealed_entries_equal(const struct resource_seal *a, const struct sealed_entry *x, const struct resource_seal *b,
    const struct sealed_entry *y)
{
	if (strcmp(seal_text(a, x->path), seal_text(b, y->path)) != 0 || x->flags != y->flags ||
	    x->hashes != y->hashes || x->sized != y->sized || (x->target == 0) != (y->target == 0) ||
	    (x->requirement == 0) != (y->requirement == 0) ||
	    strcmp(seal_text(a, x->target), seal_text(b, y->target)) != 0 ||
	    strcmp(seal_text(a, x->requirement), seal_text(b, y->requirement)) != 0)
		return 0;
	for (int t = 1; t < HASH_TYPE_LIMIT; t++) {
		const unsigned char *p = sealed_entry_digest(a, x, t), *q = sealed_entry_digest(b, y, t);
		if ((p == NULL) != (q == NULL) || (p != NULL && memcmp(p, q, digest_size(t)) != 0))
			return 0;
	}
	return 1;
}

/* 1 when both hold the same entries, in the same order, and equal rules. */
static inline int
resource_seals_equal(const struct resource_seal *a, const struct resource_seal *b)
{
	if (a->count != b->count || !CFEqual(a->rules, b->rules))
		return 0;
	for (size_t i = 0; i < a->count; i++)
		if (!sealed_entries_equal(a, &a->entries[i], b, &b->entries[i]))
			return 0;
	return 1;
}

#endif
