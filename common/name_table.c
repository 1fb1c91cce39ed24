/*
 * Open addressing with linear probing over a keyed hash. The key is drawn
 * afresh for every table, so an archive cannot be built whose names all
 * land on a few slots and turn every lookup into a walk over thousands of
 * them: without the key, nobody can tell where a name lands. An input that
 * is authenticated is no exception: the digest proves who made it, not
 * that its names were chosen without malice.
 */
#include <stdlib.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "name_table.h"

enum {
	HASH_KEY_SIZE = 16, /* SipHash-2-4 takes a 128-bit key */
	HASH_OUTPUT_SIZE = 8,
	MAXIMUM_SLOT_BITS = 24,
	/* A table starts this small and doubles while it is half full: most
	 * trees hold a few thousand names, and a table sized for the largest
	 * would make every run pay for slots it never uses. */
	FIRST_SLOT_BITS = 10,
};

struct name_record {
	enum name_kind kind;
	char name[];
};

struct name_table {
	struct name_record **slots;
	uint32_t mask;
	uint32_t largest_mask;
	uint32_t capacity;
	uint32_t count;
	uint32_t longest;
	EVP_MAC_CTX *mac;
	OSSL_PARAM parameters[2];
	size_t output_size;
	unsigned char key[HASH_KEY_SIZE];
};

static int
hash_name(struct name_table *table, const char *name, uint64_t *hash)
{
	unsigned char output[HASH_OUTPUT_SIZE];
	size_t length = 0;

	if (EVP_MAC_init(table->mac, table->key, sizeof table->key, table->parameters) != 1)
		return 0;
	if (EVP_MAC_update(table->mac, (const unsigned char *)name, strlen(name)) != 1)
		return 0;
	if (EVP_MAC_final(table->mac, output, &length, sizeof output) != 1 || length != sizeof output)
		return 0;
	memcpy(hash, output, sizeof *hash);
	return 1;
}

static int
set_up_hash(struct name_table *table)
{
	EVP_MAC *siphash = EVP_MAC_fetch(NULL, "SIPHASH", NULL);

	if (siphash == NULL)
		return 0;
	table->mac = EVP_MAC_CTX_new(siphash);
	EVP_MAC_free(siphash);
	if (table->mac == NULL)
		return 0;
	table->output_size = HASH_OUTPUT_SIZE;
	table->parameters[0] = OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &table->output_size);
	table->parameters[1] = OSSL_PARAM_construct_end();
	arc4random_buf(table->key, sizeof table->key);
	return 1;
}

struct name_table *
name_table_new(unsigned slot_bits, uint32_t capacity)
{
	struct name_table *table;

	if (slot_bits == 0 || slot_bits > MAXIMUM_SLOT_BITS || capacity >= (1u << slot_bits))
		return NULL;
	table = calloc(1, sizeof *table);
	if (table == NULL)
		return NULL;
	table->largest_mask = (1u << slot_bits) - 1;
	table->mask = (1u << (slot_bits < FIRST_SLOT_BITS ? slot_bits : FIRST_SLOT_BITS)) - 1;
	table->capacity = capacity;
	table->slots = calloc((size_t)table->mask + 1, sizeof *table->slots);
	if (table->slots == NULL || !set_up_hash(table)) {
		name_table_free(table);
		return NULL;
	}
	return table;
}

void
name_table_free(struct name_table *table)
{
	if (table == NULL)
		return;
	if (table->slots != NULL) {
		/* Stop once every name is freed. */
		for (uint32_t slot = 0, freed = 0; freed < table->count && slot <= table->mask; slot++) {
			if (table->slots[slot] != NULL) {
				free(table->slots[slot]);
				freed++;
			}
		}
		free(table->slots);
	}
	EVP_MAC_CTX_free(table->mac);
	OPENSSL_cleanse(table->key, sizeof table->key);
	free(table);
}

/* The slot that holds the name, or the empty slot where it belongs; NULL
 * when the name cannot be hashed. The table always keeps an empty slot, so
 * every probe ends. */
static struct name_record **
find_slot(struct name_table *table, const char *name)
{
	uint64_t hash;
	uint32_t slot, probes = 0;

	if (!hash_name(table, name, &hash))
		return NULL;
	for (slot = (uint32_t)hash & table->mask; table->slots[slot] != NULL; slot = (slot + 1) & table->mask) {
		if (strcmp(table->slots[slot]->name, name) == 0)
			break;
		probes++;
	}
	if (probes > table->longest)
		table->longest = probes;
	return &table->slots[slot];
}

/* Doubles the slots and places every name again under the same key.
 * Only a table at its largest fills beyond half, up to its capacity,
 * which always leaves an empty slot. */
static int
grow(struct name_table *table)
{
	uint32_t mask = table->mask * 2 + 1;
	struct name_record **slots = calloc((size_t)mask + 1, sizeof *slots);

	if (slots == NULL)
		return 0;
	for (uint32_t old = 0; old <= table->mask; old++) {
		struct name_record *record = table->slots[old];
		uint64_t hash;
		uint32_t slot;

		if (record == NULL)
			continue;
		if (!hash_name(table, record->name, &hash)) {
			free(slots);
			return 0;
		}
		for (slot = (uint32_t)hash & mask; slots[slot] != NULL; slot = (slot + 1) & mask)
			;
		slots[slot] = record;
	}
	free(table->slots);
	table->slots = slots;
	table->mask = mask;
	return 1;
}

static enum name_result
add(struct name_table *table, struct name_record **slot, const char *name, enum name_kind kind)
{
	size_t length = strlen(name);
	struct name_record *record;

	if (table->count >= table->capacity)
		return NAME_REFUSED;
	if (table->mask < table->largest_mask && table->count >= table->mask / 2) {
		if (!grow(table))
			return NAME_REFUSED;
		slot = find_slot(table, name);
		if (slot == NULL)
			return NAME_REFUSED;
	}
	record = malloc(sizeof *record + length + 1);
	if (record == NULL)
		return NAME_REFUSED;
	record->kind = kind;
	memcpy(record->name, name, length + 1);
	*slot = record;
	table->count++;
	return NAME_ADDED;
}

enum name_result
remember(struct name_table *table, const char *name, enum name_kind kind)
{
	struct name_record **slot = find_slot(table, name);

	if (slot == NULL)
		return NAME_REFUSED;
	if (*slot == NULL)
		return add(table, slot, name, kind);
	/* A directory listed after the entries inside it names the directory
	 * the writer already made for them: allowed once. */
	if ((*slot)->kind == NAME_PARENT && kind == NAME_DIRECTORY) {
		(*slot)->kind = NAME_DIRECTORY;
		return NAME_CLAIMED;
	}
	return NAME_REFUSED;
}

enum name_result
remember_parent(struct name_table *table, const char *name)
{
	struct name_record **slot = find_slot(table, name);

	if (slot == NULL)
		return NAME_REFUSED;
	if (*slot == NULL)
		return add(table, slot, name, NAME_PARENT);
	if ((*slot)->kind == NAME_PARENT || (*slot)->kind == NAME_DIRECTORY)
		return NAME_PRESENT;
	return NAME_REFUSED;
}

int
name_kind_of(struct name_table *table, const char *name)
{
	struct name_record **slot = find_slot(table, name);

	return slot != NULL && *slot != NULL ? (int)(*slot)->kind : 0;
}

int
each_link(const struct name_table *table, int (*visit)(const char *name, void *argument), void *argument)
{
	for (uint32_t slot = 0; slot <= table->mask; slot++) {
		const struct name_record *record = table->slots[slot];

		if (record != NULL && record->kind == NAME_LINK && !visit(record->name, argument))
			return 0;
	}
	return 1;
}

uint32_t
longest_probe(const struct name_table *table)
{
	return table->longest;
}
