// The type tags of sysbridge's three handle kinds. A handle of one kind
// passed where another is expected fails its tag check.
#include "calling_conventions.h"

const napi_type_tag directory_tag = { 0xd5226c719d3447dfULL, 0x9cfb56b6e2ae72a8ULL };
const napi_type_tag lease_tag = { 0x6e1317094ec44ecaULL, 0x972889f17f4195ddULL };
const napi_type_tag lock_tag = { 0x7a8a34a11f004d7bULL, 0xb8d77013af82c491ULL };
