// SHA-256 through the CommonCrypto names: the published test vectors, and
// the same digest whatever the split of the input into updates, since the
// archive is hashed in blocks that need not line up with SHA-256's own.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommonCrypto/CommonDigest.h"

namespace {

std::string hex(const unsigned char *digest)
{
	std::string text;
	char pair[3];
	for (int i = 0; i < CC_SHA256_DIGEST_LENGTH; i++) {
		snprintf(pair, sizeof pair, "%02x", digest[i]);
		text += pair;
	}
	return text;
}

// Feeds the input in pieces of the given sizes, cycling through them.
std::string digest_in_pieces(const std::string &input, const std::vector<size_t> &pieces)
{
	CC_SHA256_CTX context;
	unsigned char digest[CC_SHA256_DIGEST_LENGTH];
	size_t offset = 0;
	size_t which = 0;

	EXPECT_EQ(CC_SHA256_Init(&context), 1);
	while (offset < input.size()) {
		size_t length = std::min(pieces[which++ % pieces.size()], input.size() - offset);
		EXPECT_EQ(CC_SHA256_Update(&context, input.data() + offset, (CC_LONG)length), 1);
		offset += length;
	}
	EXPECT_EQ(CC_SHA256_Final(digest, &context), 1);
	return hex(digest);
}

struct Vector {
	std::string input;
	const char *digest;
};

TEST(CommonCryptoSha256, PublishedVectors)
{
	const Vector vectors[] = {
		{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
		{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
		{std::string(1000000, 'a'),
		    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	};
	for (const Vector &vector : vectors)
		EXPECT_EQ(digest_in_pieces(vector.input, {65536}), vector.digest)
		    << "input of " << vector.input.size() << " bytes";
}

TEST(CommonCryptoSha256, SplitDoesNotChangeTheDigest)
{
	std::string input;
	for (int i = 0; i < 200000; i++)
		input += (char)(i * 7 + i / 251);
	const std::string whole = digest_in_pieces(input, {input.size()});
	const std::vector<std::vector<size_t>> splits = {
		{1}, {63}, {64}, {65}, {0, 55, 0, 9}, {65536}, {65535, 1},
	};
	for (const auto &split : splits)
		EXPECT_EQ(digest_in_pieces(input, split), whole) << "first piece " << split[0];
}

TEST(CommonCryptoSha256, FinishedContextRefusesMoreWork)
{
	CC_SHA256_CTX context;
	unsigned char digest[CC_SHA256_DIGEST_LENGTH];

	ASSERT_EQ(CC_SHA256_Init(&context), 1);
	ASSERT_EQ(CC_SHA256_Final(digest, &context), 1);
	EXPECT_EQ(CC_SHA256_Update(&context, "x", 1), 0);
	EXPECT_EQ(CC_SHA256_Final(digest, &context), 0);
}

} // namespace
