// CMS signatures and certificate chains. Until chains are checked, no
// certificate-signed code and no certificate clause is accepted: failing
// closed keeps an unchecked signature from passing for a checked one.
#include <stdlib.h>

#include "certificates.h"

int
verify_code_signature(const unsigned char *, size_t, const struct signature_subject *,
    struct certificate_chain **chain)
{
	*chain = NULL;
	return 0;
}

void
certificate_chain_free(struct certificate_chain *)
{
}

int
certificate_clause_satisfied(const struct requirement_node *, const struct certificate_chain *)
{
	return 0;
}
