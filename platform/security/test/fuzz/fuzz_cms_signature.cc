// libFuzzer target for CMS code signatures: the SignedData DER, its signer
// and signed attributes, the certificate bag and chain, and RFC 3161 time
// stamp tokens. The seed corpus holds signatures over DIRECTORY below by a
// test identity, so mutations of the unsigned parts (certificates, time
// stamp) reach the chain and token code.
// How to run it for longer: README.md beside this file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "certificates.h"

// A code directory stand-in; make-corpus.js signs the same bytes.
static const unsigned char DIRECTORY[] = "\xFA\xDE\x0C\x02\0\0\0\0\0\0\0\0\0\0\0\0corvantis fuzz code directory";
static const int SHA256 = 2;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct code_directory_bytes directory = { DIRECTORY, sizeof DIRECTORY - 1, SHA256 };
	struct signature_subject subject;
	struct certificate_chain *chain = NULL;
	memset(&subject, 0, sizeof subject);
	subject.directories = &directory;
	subject.count = 1;
	subject.flags = 0x19;
	if (verify_code_signature(data, size, &subject, &chain))
		certificate_chain_free(chain);
	return 0;
}
