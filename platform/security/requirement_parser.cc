// The text form of code requirements, parsed by recursive descent into a
// tree: "or" over "and" over primaries, both left-associative. Requirement
// texts come from callers and from sealed resource lists, so every token is
// bounded and anything the language does not define is refused.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "requirement.h"

enum {
	// Caps a string, hash or hex token. lex_string counts unescaped characters and lex_hex_digits
	// counts digits.
	MAXIMUM_TOKEN = 4096,
	MAXIMUM_TEXT = 64 << 10,       /* long "and" chains make deep trees to evaluate and free */
	// parse_primary counts each "!" and "(" it descends through. Chains of "and" and "or" are
	// built in loops and do not add to this count.
	MAXIMUM_NESTING = 64,          /* parentheses and "!" deep enough for any real text */
	HASH_BYTES = 20,
	// valid_oid needs at least two arcs, so "1.2" passes and "1" alone does not.
	MINIMUM_OID_ARCS = 2,
};

enum token_kind {
	TOKEN_END, TOKEN_WORD, TOKEN_STRING, TOKEN_HASH, TOKEN_HEX, TOKEN_INTEGER,
	TOKEN_LPAREN, TOKEN_RPAREN, TOKEN_LBRACKET, TOKEN_RBRACKET,
	TOKEN_EQUAL, TOKEN_TILDE, TOKEN_LESS, TOKEN_GREATER, TOKEN_LESS_EQUAL, TOKEN_GREATER_EQUAL,
	TOKEN_NOT, TOKEN_STAR, TOKEN_SEMICOLON, TOKEN_ERROR,
};

struct token {
	enum token_kind kind;
	// The token owns this heap text. advance frees it unless take_text has moved it out first.
	char *text;                    /* words, strings (unescaped), hex digits */
	size_t length;
	long long integer;
};

struct parser {
	const char *text;
	size_t length;
	// This is the next unread offset. An unterminated block comment sets it one past length so
	// that lex_token can report the failure.
	size_t at;
	struct token current;
	// This counts the primaries currently open, checked against MAXIMUM_NESTING.
	int depth;
};

// A word listed here cannot be a value, so "identifier and" fails instead of naming code "and".
static const char *const keywords[] = {
	"and", "or", "always", "true", "never", "false", "identifier", "cdhash", "platform",
	"notarized", "legacy", "anchor", "apple", "generic", "trusted", "cert", "certificate",
	"info", "entitlement", "exists", "absent", "leaf", "root", "timestamp",
};

// These are the only names accepted after "subject." in a certificate field key. Any other
// subject.X key is refused.
static const char *const subject_fields[] = {
	"C", "CN", "D", "L", "O", "C-O", "OU", "C-OU", "ST", "C-ST", "STREET", "C-STREET", "UID",
};

/* Lexing */

static void
skip_space_and_comments(struct parser *p)
{
	while (p->at < p->length) {
		const char *s = p->text + p->at;
		size_t left = p->length - p->at;
		if (isspace((unsigned char)s[0])) {
			p->at++;
		} else if (s[0] == '#' || (left >= 2 && s[0] == '/' && s[1] == '/')) {
			while (p->at < p->length && p->text[p->at] != '\n')
				p->at++;
		} else if (left >= 2 && s[0] == '/' && s[1] == '*') {
			const char *end = (const char *)memmem(s + 2, left - 2, "*/", 2);
			// An unclosed block comment puts at one past the end, which lex_token treats as a
			// lexing failure rather than a clean end of text.
			p->at = end == NULL ? p->length + 1 : (size_t)(end - p->text) + 2;
		} else {
			return;
		}
	}
}

static int
word_character(char c, int first)
{
	// A word starts with a letter, and digits, "_" and "-" may follow. So "com.x-y" lexes as one
	// word, counting the dots that lex_word allows.
	if (isalpha((unsigned char)c))
		return 1;
	return !first && (isdigit((unsigned char)c) || c == '_' || c == '-');
}

/* DOTKEY = IDENT ("." (IDENT | INTEGER))* */
static int
lex_word(struct parser *p, struct token *t)
{
	size_t start = p->at;
	for (;;) {
		while (p->at < p->length && word_character(p->text[p->at], 0))
			p->at++;
		// A dot joins the word only when a letter or digit follows it. So "a.b.1" is one word, but
		// "a." stops before the dot, which then fails as an operator.
		if (p->at + 1 < p->length && p->text[p->at] == '.' && isalnum((unsigned char)p->text[p->at + 1]))
			p->at++;
		else
			break;
	}
	t->kind = TOKEN_WORD;
	t->length = p->at - start;
	t->text = strndup(p->text + start, t->length);
	return t->text != NULL;
}

static int
lex_string(struct parser *p, struct token *t)
{
	// The unescaped text is never longer than the rest of the input, so this buffer cannot
	// overflow before the length limit is checked.
	char *out = (char *)malloc(p->length - p->at + 1);
	size_t n = 0;
	if (out == NULL)
		return 0;
	p->at++;
	while (p->at < p->length && p->text[p->at] != '"') {
		if (p->text[p->at] == '\\' && p->at + 1 < p->length)
			p->at++;
		out[n++] = p->text[p->at++];
	}
	// The token is refused if the input ends before a closing quote, or if it holds more than
	// MAXIMUM_TOKEN characters.
	if (p->at >= p->length || n > MAXIMUM_TOKEN) {
		free(out);
		return 0;
	}
	p->at++;
	out[n] = '\0';
	t->text = out;
	t->length = n;
	return 1;
}

static int
lex_hex_digits(struct parser *p, struct token *t, char terminator)
{
	size_t start = p->at;
	while (p->at < p->length && isxdigit((unsigned char)p->text[p->at]))
		p->at++;
	t->length = p->at - start;
	// An odd digit count cannot form whole bytes, so H"abc" is refused, as are an empty H"" and a
	// bare 0x.
	if (t->length == 0 || t->length % 2 != 0 || t->length > MAXIMUM_TOKEN)
		return 0;
	// H"..." must close on its quote right after the digits. 0x values have no terminator, and
	// lex_token checks what follows them instead.
	if (terminator != '\0') {
		if (p->at >= p->length || p->text[p->at] != terminator)
			return 0;
		p->at++;
	}
	t->text = strndup(p->text + start, t->length);
	return t->text != NULL;
}

static int
lex_integer(struct parser *p, struct token *t)
{
	// This is reached only on a digit, or on "-" followed by a digit, as lex_token arranges.
	int negative = p->text[p->at] == '-';
	long long value = 0;
	if (negative)
		p->at++;
	if (p->at >= p->length || !isdigit((unsigned char)p->text[p->at]))
		return 0;
	while (p->at < p->length && isdigit((unsigned char)p->text[p->at])) {
		value = value * 10 + (p->text[p->at++] - '0');
		// The check runs after each digit, so the value stays far inside long long's range.
		// Magnitudes above INT32_MAX are refused, which also refuses -2147483648.
		if (value > INT32_MAX)
			return 0;
	}
	// A letter straight after the digits, as in "12abc", refuses the token instead of splitting it
	// into a number and a word.
	if (p->at < p->length && word_character(p->text[p->at], 1))
		return 0;
	t->kind = TOKEN_INTEGER;
	t->integer = negative ? -value : value;
	return 1;
}

static int
lex_operator(struct parser *p, struct token *t)
{
	const char *s = p->text + p->at;
	int two = p->at + 1 < p->length;
	static const struct { char c; enum token_kind kind; } single[] = {
		{ '(', TOKEN_LPAREN }, { ')', TOKEN_RPAREN }, { '[', TOKEN_LBRACKET }, { ']', TOKEN_RBRACKET },
		{ '~', TOKEN_TILDE }, { '!', TOKEN_NOT }, { '*', TOKEN_STAR }, { ';', TOKEN_SEMICOLON },
	};
	// Two-character operators are tried first so that "<=" is not read as "<" then "=". Both "=="
	// and "=" become TOKEN_EQUAL.
	if (two && (s[0] == '<' || s[0] == '>' || s[0] == '=') && s[1] == '=') {
		t->kind = s[0] == '<' ? TOKEN_LESS_EQUAL : s[0] == '>' ? TOKEN_GREATER_EQUAL : TOKEN_EQUAL;
		p->at += 2;
		return 1;
	}
	if (s[0] == '<' || s[0] == '>' || s[0] == '=') {
		t->kind = s[0] == '<' ? TOKEN_LESS : s[0] == '>' ? TOKEN_GREATER : TOKEN_EQUAL;
		p->at++;
		return 1;
	}
	for (size_t i = 0; i < sizeof single / sizeof single[0]; i++)
		if (s[0] == single[i].c) {
			t->kind = single[i].kind;
			p->at++;
			return 1;
		}
	// Any other character, a lone "-" included, is a lexing failure.
	return 0;
}

static int
lex_token(struct parser *p, struct token *t)
{
	const char *s;
	size_t left;
	skip_space_and_comments(p);
	// Being past the end happens only after an unclosed block comment.
	if (p->at > p->length)
		return 0;
	if (p->at == p->length) {
		t->kind = TOKEN_END;
		return 1;
	}
	s = p->text + p->at;
	left = p->length - p->at;
	// H followed by a quote is a hash literal even though H alone starts a word, so this test has
	// to come before the word test.
	if (left >= 2 && s[0] == 'H' && s[1] == '"') {
		p->at += 2;
		t->kind = TOKEN_HASH;
		return lex_hex_digits(p, t, '"');
	}
	// This is tested before integers so that "0x1f" is not read as the integer 0. A word character
	// right after the digits, as in "0x12g", refuses the token.
	if (left >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		p->at += 2;
		t->kind = TOKEN_HEX;
		return lex_hex_digits(p, t, '\0') && !(p->at < p->length && word_character(p->text[p->at], 0));
	}
	if (s[0] == '"') {
		t->kind = TOKEN_STRING;
		return lex_string(p, t);
	}
	// A "-" begins an integer only when a digit follows it, so "certificate -2" gives slot -2.
	if (isdigit((unsigned char)s[0]) || (s[0] == '-' && left >= 2 && isdigit((unsigned char)s[1])))
		return lex_integer(p, t);
	if (word_character(s[0], 1))
		return lex_word(p, t);
	return lex_operator(p, t);
}

static void
advance(struct parser *p)
{
	free(p->current.text);
	memset(&p->current, 0, sizeof p->current);
	if (!lex_token(p, &p->current)) {
		free(p->current.text);
		memset(&p->current, 0, sizeof p->current);
		// No parse routine accepts TOKEN_ERROR, and it is not TOKEN_END, so a single bad token
		// makes requirement_parse return NULL.
		p->current.kind = TOKEN_ERROR;
	}
}

static int
is_word(const struct parser *p, const char *word)
{
	return p->current.kind == TOKEN_WORD && strcmp(p->current.text, word) == 0;
}

static int
accept_word(struct parser *p, const char *word)
{
	if (!is_word(p, word))
		return 0;
	advance(p);
	return 1;
}

static int
accept(struct parser *p, enum token_kind kind)
{
	if (p->current.kind != kind)
		return 0;
	advance(p);
	return 1;
}

static int
is_keyword(const char *word)
{
	for (size_t i = 0; i < sizeof keywords / sizeof keywords[0]; i++)
		if (strcmp(word, keywords[i]) == 0)
			return 1;
	return 0;
}

/* A word usable as a name or value: not one of the language's keywords. */
static int
plain_word(const struct parser *p)
{
	return p->current.kind == TOKEN_WORD && !is_keyword(p->current.text);
}

/* Takes the current token's text. */
static char *
take_text(struct parser *p, size_t *length)
{
	// Ownership of the text passes to the caller. Clearing current.text first stops advance from
	// freeing it.
	char *text = p->current.text;
	if (length != NULL)
		*length = p->current.length;
	p->current.text = NULL;
	advance(p);
	return text;
}

/* Tree building */

static struct requirement_node *
node_new(enum requirement_kind kind)
{
	// calloc leaves slot and has_hash at 0 and the match at MATCH_EXISTS with no value.
	struct requirement_node *node = (struct requirement_node *)calloc(1, sizeof *node);
	if (node != NULL)
		node->kind = kind;
	return node;
}

void
requirement_free(struct requirement_node *node)
{
	// Recursion depth follows the tree, and parse_term builds "and" chains left-deep, so n terms
	// are about n levels deep.
	if (node == NULL)
		return;
	requirement_free(node->left);
	requirement_free(node->right);
	free(node->key);
	free(node->value);
	free(node->match.value);
	free(node);
}

static int
hex_value(char c)
{
	// This is called only on characters the lexer accepted with isxdigit, so any letter is a to f
	// in either case.
	return isdigit((unsigned char)c) ? c - '0' : (tolower((unsigned char)c) - 'a' + 10);
}

static int
hex_to_bytes(const char *hex, size_t digits, unsigned char *out)
{
	// This writes digits / 2 bytes, and each caller sizes out for that.
	for (size_t i = 0; i < digits / 2; i++)
		out[i] = (unsigned char)(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
	return 1;
}

static int
take_hash(struct parser *p, struct requirement_node *node)
{
	// A hash must be exactly 40 hex digits, filling the 20 bytes of node->hash. Other lengths
	// lexed as H"..." are refused here.
	if (p->current.kind != TOKEN_HASH || p->current.length != 2 * HASH_BYTES)
		return 0;
	hex_to_bytes(p->current.text, p->current.length, node->hash);
	node->has_hash = 1;
	advance(p);
	return 1;
}

/* "string", dotted.key or 0xHEX */
static char *
take_value(struct parser *p, size_t *length)
{
	// A non-keyword word stands for its own text, so identifier com.example and identifier
	// "com.example" give the same value.
	if (p->current.kind == TOKEN_STRING || plain_word(p))
		return take_text(p, length);
	if (p->current.kind == TOKEN_HEX) {
		// Hex bytes may include zeros, so value_length carries the length. The extra zeroed byte
		// still ends the buffer as a C string.
		char *bytes = (char *)calloc(p->current.length / 2 + 1, 1);
		if (bytes == NULL)
			return NULL;
		hex_to_bytes(p->current.text, p->current.length, (unsigned char *)bytes);
		*length = p->current.length / 2;
		advance(p);
		return bytes;
	}
	return NULL;
}

static int
parse_time(const char *text, int64_t *out)
{
	struct tm when;
	char *end;
	memset(&when, 0, sizeof when);
	// Only fifteen characters are accepted: fourteen digits for year, month, day, hour, minute and
	// second, then Z. timegm reads the parsed fields as UTC.
	if (strlen(text) != 15 || text[14] != 'Z')
		return 0;
	for (int i = 0; i < 14; i++)
		if (!isdigit((unsigned char)text[i]))
			return 0;
	end = strptime(text, "%Y%m%d%H%M%S", &when);
	if (end == NULL || *end != 'Z')
		return 0;
	*out = (int64_t)timegm(&when);
	return 1;
}

static int
parse_timestamp(struct parser *p, struct requirement_match *match, enum requirement_match_kind kind)
{
	int ok;
	if (p->current.kind != TOKEN_STRING)
		return 0;
	// The kind is set and the token consumed even when the date is bad. The 0 returned still fails
	// the whole parse.
	ok = parse_time(p->current.text, &match->time);
	match->kind = kind;
	advance(p);
	return ok;
}

static int
parse_equal_match(struct parser *p, struct requirement_match *match)
{
	// The leading star has to be taken before the value. "= *"v"" then gives ends-with, "= *"v"*"
	// contains and "= "v"*" begins-with. A timestamp is allowed only without a leading star.
	int leading_star = accept(p, TOKEN_STAR);
	if (!leading_star && accept_word(p, "timestamp"))
		return parse_timestamp(p, match, MATCH_ON);
	match->value = take_value(p, &match->value_length);
	if (match->value == NULL)
		return 0;
	if (accept(p, TOKEN_STAR))
		match->kind = leading_star ? MATCH_CONTAINS : MATCH_BEGINS_WITH;
	else
		match->kind = leading_star ? MATCH_ENDS_WITH : MATCH_EQUAL;
	return 1;
}

static int
parse_order_match(struct parser *p, struct requirement_match *match, enum token_kind op)
{
	// Each order operator gives a text comparison, or a date comparison when the word timestamp
	// introduces the value.
	static const struct { enum token_kind op; enum requirement_match_kind text, date; } orders[] = {
		{ TOKEN_LESS, MATCH_LESS, MATCH_BEFORE },
		{ TOKEN_GREATER, MATCH_GREATER, MATCH_AFTER },
		{ TOKEN_LESS_EQUAL, MATCH_LESS_EQUAL, MATCH_ON_OR_BEFORE },
		{ TOKEN_GREATER_EQUAL, MATCH_GREATER_EQUAL, MATCH_ON_OR_AFTER },
	};
	for (size_t i = 0; i < sizeof orders / sizeof orders[0]; i++) {
		if (orders[i].op != op)
			continue;
		if (accept_word(p, "timestamp"))
			return parse_timestamp(p, match, orders[i].date);
		match->kind = orders[i].text;
		match->value = take_value(p, &match->value_length);
		return match->value != NULL;
	}
	return 0;
}

static int
parse_match(struct parser *p, struct requirement_match *match)
{
	// The operator kind is saved before any accept, because accept moves current past it.
	enum token_kind op = p->current.kind;
	if (accept_word(p, "exists")) {
		match->kind = MATCH_EXISTS;
		return 1;
	}
	if (accept_word(p, "absent")) {
		match->kind = MATCH_ABSENT;
		return 1;
	}
	if (accept(p, TOKEN_EQUAL))
		return parse_equal_match(p, match);
	if (accept(p, TOKEN_TILDE)) {
		match->kind = MATCH_CONTAINS;
		match->value = take_value(p, &match->value_length);
		return match->value != NULL;
	}
	if (op == TOKEN_LESS || op == TOKEN_GREATER || op == TOKEN_LESS_EQUAL || op == TOKEN_GREATER_EQUAL) {
		advance(p);
		return parse_order_match(p, match, op);
	}
	// Having no operator means an existence test, and nothing is consumed, so "info[k] and x"
	// parses as info[k] exists and x.
	match->kind = MATCH_EXISTS;
	return 1;
}

/* [key] followed by a match, for info and entitlement. */
static struct requirement_node *
parse_keyed(struct parser *p, enum requirement_kind kind)
{
	struct requirement_node *node = node_new(kind);
	if (node == NULL || !accept(p, TOKEN_LBRACKET))
		goto fail;
	// A key may be any word, keywords included, or a string. Only match values are limited to
	// plain words.
	if (p->current.kind != TOKEN_STRING && p->current.kind != TOKEN_WORD)
		goto fail;
	node->key = take_text(p, NULL);
	if (!accept(p, TOKEN_RBRACKET) || !parse_match(p, &node->match))
		goto fail;
	return node;
fail:
	requirement_free(node);
	return NULL;
}

static int
valid_oid(const char *oid)
{
	int arcs = 0;
	const char *s = oid;
	// The first arc must be a single digit 0, 1 or 2 followed by a dot. "1.2.840" gives three arcs
	// and passes, while "10.1", "1", "1..2" and "1.2." all fail.
	if (!(s[0] >= '0' && s[0] <= '2') || s[1] != '.')
		return 0;
	while (*s != '\0') {
		if (!isdigit((unsigned char)*s))
			return 0;
		while (isdigit((unsigned char)*s))
			s++;
		arcs++;
		if (*s == '.' && s[1] != '\0')
			s++;
		else if (*s != '\0')
			return 0;
	}
	return arcs >= MINIMUM_OID_ARCS;
}

static int
subject_field(const char *name)
{
	for (size_t i = 0; i < sizeof subject_fields / sizeof subject_fields[0]; i++)
		if (strcmp(name, subject_fields[i]) == 0)
			return 1;
	return 0;
}

/* subject.X, email, field.OID, extension.OID, policy.OID, timestamp.OID */
static int
classify_certificate_key(struct requirement_node *node)
{
	static const struct { const char *prefix; enum requirement_kind kind; } oid_keys[] = {
		{ "field.", REQUIREMENT_CERT_GENERIC }, { "extension.", REQUIREMENT_CERT_GENERIC },
		{ "policy.", REQUIREMENT_CERT_POLICY }, { "timestamp.", REQUIREMENT_CERT_DATE },
	};
	const char *key = node->key;
	// email and subject.X keep their whole key, such as "subject.CN". OID keys are cut down to the
	// OID below.
	if (strcmp(key, "email") == 0 || (strncmp(key, "subject.", 8) == 0 && subject_field(key + 8))) {
		node->kind = REQUIREMENT_CERT_FIELD;
		return 1;
	}
	for (size_t i = 0; i < sizeof oid_keys / sizeof oid_keys[0]; i++) {
		size_t n = strlen(oid_keys[i].prefix);
		if (strncmp(key, oid_keys[i].prefix, n) == 0 && valid_oid(key + n)) {
			// This strips the prefix in place, so "policy.1.2.3" leaves key "1.2.3". The shorter
			// text fits in the same buffer.
			memmove(node->key, key + n, strlen(key + n) + 1);
			node->kind = oid_keys[i].kind;
			return 1;
		}
	}
	// An unknown key, or a known prefix followed by a bad OID, refuses the clause.
	return 0;
}

static int
parse_certificate_field(struct parser *p, struct requirement_node *node)
{
	if (p->current.kind != TOKEN_STRING && p->current.kind != TOKEN_WORD)
		return 0;
	node->key = take_text(p, NULL);
	// The key is classified before the match is parsed, so the check below knows whether this is a
	// timestamp field.
	if (!accept(p, TOKEN_RBRACKET) || !classify_certificate_key(node))
		return 0;
	// Exists and absent are allowed on every field. So certificate leaf[timestamp.1.2] exists
	// passes, while leaf[timestamp.1.2] = "x" and leaf[subject.CN] < timestamp "..." are refused.
	if (!parse_match(p, &node->match))
		return 0;
	// Date comparisons only make sense on timestamp fields, and only there.
	return (node->kind == REQUIREMENT_CERT_DATE) == (node->match.kind >= MATCH_ON && node->match.kind <= MATCH_ON_OR_AFTER) ||
	    node->match.kind == MATCH_EXISTS || node->match.kind == MATCH_ABSENT;
}

/* What follows "certificate SLOT" or "anchor": trusted, = H"...", [key] match. */
static struct requirement_node *
parse_certificate_rest(struct parser *p, int32_t slot, int anchor)
{
	// The node starts as CERT_HASH, the kind kept when a hash or anchor path follows. The trusted
	// and [key] branches replace it.
	struct requirement_node *node = node_new(REQUIREMENT_CERT_HASH);
	if (node == NULL)
		return NULL;
	node->slot = slot;
	if (accept_word(p, "trusted")) {
		// anchor trusted judges the whole chain, while certificate N trusted judges only slot N.
		node->kind = anchor ? REQUIREMENT_TRUSTED_CERTS : REQUIREMENT_TRUSTED_CERT;
		return node;
	}
	if (accept(p, TOKEN_EQUAL)) {
		if (p->current.kind == TOKEN_HASH && take_hash(p, node))
			return node;
		// A file path in place of a hash is accepted only after anchor. has_hash staying 0 marks
		// that form.
		if (anchor && p->current.kind == TOKEN_STRING) {
			node->value = take_text(p, NULL);
			return node;
		}
	} else if (accept(p, TOKEN_LBRACKET) && parse_certificate_field(p, node)) {
		return node;
	}
	requirement_free(node);
	return NULL;
}

static struct requirement_node *
parse_anchor(struct parser *p)
{
	struct requirement_node *node;
	// "anchor generic apple" and "anchor apple generic" give the same node.
	if (accept_word(p, "generic")) {
		if (!accept_word(p, "apple"))
			return NULL;
		return node_new(REQUIREMENT_ANCHOR_APPLE_GENERIC);
	}
	if (!accept_word(p, "apple"))
		return parse_certificate_rest(p, -1, 1);
	if (accept_word(p, "generic"))
		return node_new(REQUIREMENT_ANCHOR_APPLE_GENERIC);
	// A name must not be a keyword, so "anchor apple and x" gives a plain ANCHOR_APPLE and leaves
	// "and" for parse_term.
	if (p->current.kind == TOKEN_STRING || plain_word(p)) {
		node = node_new(REQUIREMENT_ANCHOR_NAMED);
		if (node != NULL)
			node->key = take_text(p, NULL);
		return node;
	}
	return node_new(REQUIREMENT_ANCHOR_APPLE);
}

static struct requirement_node *
parse_certificate(struct parser *p)
{
	int32_t slot;
	if (accept_word(p, "leaf")) {
		slot = 0;
	} else if (accept_word(p, "root")) {
		slot = -1;
	} else if (p->current.kind == TOKEN_INTEGER) {
		// Any value the integer token held is taken, negatives included. leaf and root are the
		// words for 0 and -1.
		slot = (int32_t)p->current.integer;
		advance(p);
	} else {
		return NULL;
	}
	return parse_certificate_rest(p, slot, 0);
}

static struct requirement_node *
parse_identifier(struct parser *p)
{
	struct requirement_node *node = node_new(REQUIREMENT_IDENTIFIER);
	if (node == NULL)
		return NULL;
	// The "=" is optional: "identifier x" and "identifier = x" parse the same way. parse_cdhash
	// follows the same rule.
	accept(p, TOKEN_EQUAL);
	if (p->current.kind == TOKEN_STRING || plain_word(p)) {
		node->value = take_text(p, NULL);
		return node;
	}
	requirement_free(node);
	return NULL;
}

static struct requirement_node *
parse_cdhash(struct parser *p)
{
	struct requirement_node *node = node_new(REQUIREMENT_CDHASH);
	if (node == NULL)
		return NULL;
	accept(p, TOKEN_EQUAL);
	if (take_hash(p, node))
		return node;
	requirement_free(node);
	return NULL;
}

static struct requirement_node *
parse_platform(struct parser *p)
{
	struct requirement_node *node;
	// platform needs "=" followed by an integer, and every other form fails.
	if (!accept(p, TOKEN_EQUAL) || p->current.kind != TOKEN_INTEGER)
		return NULL;
	node = node_new(REQUIREMENT_PLATFORM);
	if (node != NULL)
		node->platform = (int32_t)p->current.integer;
	// The integer is consumed even if allocation failed. The NULL result fails the parse either
	// way.
	advance(p);
	return node;
}

static struct requirement_node *parse_expression(struct parser *p);
static struct requirement_node *parse_primary(struct parser *p);

/* "(name)" is a named code fragment; any other parenthesis holds an expression. */
static struct requirement_node *
parse_parenthesis(struct parser *p)
{
	struct requirement_node *node;
	// A string or non-keyword word right after "(" makes a named fragment. So "(x)" is a name,
	// while "(identifier x)" starts with a keyword and parses as an expression.
	if (p->current.kind == TOKEN_STRING || plain_word(p)) {
		node = node_new(REQUIREMENT_NAMED_CODE);
		if (node == NULL)
			return NULL;
		node->key = take_text(p, NULL);
	} else {
		node = parse_expression(p);
	}
	// The closing parenthesis is required after either form, and if it is missing, whatever was
	// built is freed.
	if (node != NULL && !accept(p, TOKEN_RPAREN)) {
		requirement_free(node);
		return NULL;
	}
	return node;
}

static struct requirement_node *
parse_negation(struct parser *p)
{
	// "!" takes a single primary, so "! a and b" means (! a) and b. Negating both needs "! (a and
	// b)".
	struct requirement_node *inner = parse_primary(p), *node;
	if (inner == NULL)
		return NULL;
	node = node_new(REQUIREMENT_NOT);
	if (node == NULL) {
		requirement_free(inner);
		return NULL;
	}
	node->left = inner;
	return node;
}

static struct requirement_node *
parse_simple(struct parser *p)
{
	static const struct { const char *word; enum requirement_kind kind; } constants[] = {
		{ "always", REQUIREMENT_TRUE }, { "true", REQUIREMENT_TRUE },
		{ "never", REQUIREMENT_FALSE }, { "false", REQUIREMENT_FALSE },
		{ "notarized", REQUIREMENT_NOTARIZED }, { "legacy", REQUIREMENT_LEGACY },
	};
	for (size_t i = 0; i < sizeof constants / sizeof constants[0]; i++)
		if (accept_word(p, constants[i].word))
			return node_new(constants[i].kind);
	if (accept_word(p, "identifier"))
		return parse_identifier(p);
	if (accept_word(p, "cdhash"))
		return parse_cdhash(p);
	if (accept_word(p, "platform"))
		return parse_platform(p);
	if (accept_word(p, "anchor"))
		return parse_anchor(p);
	if (accept_word(p, "certificate") || accept_word(p, "cert"))
		return parse_certificate(p);
	if (accept_word(p, "info"))
		return parse_keyed(p, REQUIREMENT_INFO);
	if (accept_word(p, "entitlement"))
		return parse_keyed(p, REQUIREMENT_ENTITLEMENT);
	// Anything else, such as a bare value or an unknown word, is not a primary.
	return NULL;
}

static struct requirement_node *
parse_primary(struct parser *p)
{
	struct requirement_node *node;
	// Every "!" and "(" descends through here, so depth bounds the recursion. It is restored on
	// every return path, failures included.
	if (++p->depth > MAXIMUM_NESTING)
		return NULL;
	if (accept(p, TOKEN_NOT))
		node = parse_negation(p);
	else if (accept(p, TOKEN_LPAREN))
		node = parse_parenthesis(p);
	else
		node = parse_simple(p);
	p->depth--;
	return node;
}

static struct requirement_node *
join(enum requirement_kind kind, struct requirement_node *left, struct requirement_node *right)
{
	// A failed right side frees the left side too, so the caller's loop stops on NULL with nothing
	// left to free.
	struct requirement_node *node = right == NULL ? NULL : node_new(kind);
	if (node == NULL) {
		requirement_free(left);
		requirement_free(right);
		return NULL;
	}
	node->left = left;
	node->right = right;
	return node;
}

static struct requirement_node *
parse_term(struct parser *p)
{
	// "and" is left-associative: "a and b and c" becomes AND(AND(a, b), c).
	struct requirement_node *node = parse_primary(p);
	while (node != NULL && accept_word(p, "and"))
		node = join(REQUIREMENT_AND, node, parse_primary(p));
	return node;
}

static struct requirement_node *
parse_expression(struct parser *p)
{
	// "or" binds looser than "and": "a or b and c" is OR(a, AND(b, c)).
	struct requirement_node *node = parse_term(p);
	while (node != NULL && accept_word(p, "or"))
		node = join(REQUIREMENT_OR, node, parse_term(p));
	return node;
}

struct requirement_node *
requirement_parse(const char *text, size_t length)
{
	struct parser p;
	struct requirement_node *node;
	memset(&p, 0, sizeof p);
	// An embedded NUL is refused because tokens and node strings are handled as C strings and
	// would be cut short at it.
	if (text == NULL || length > MAXIMUM_TEXT || memchr(text, '\0', length) != NULL)
		return NULL;
	p.text = text;
	p.length = length;
	// This loads the first token before any parse routine reads current.
	advance(&p);
	node = parse_expression(&p);
	// One trailing semicolon is allowed. Anything else left over, such as a second requirement or
	// a lexing error, refuses the whole text.
	accept(&p, TOKEN_SEMICOLON);
	if (node != NULL && p.current.kind != TOKEN_END) {
		requirement_free(node);
		node = NULL;
	}
	// current may still own the text of the last token read, for instance when parsing stopped at
	// an unexpected word.
	free(p.current.text);
	return node;
}
