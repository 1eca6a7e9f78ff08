// Explicit instances of the algebra templates that the big-integer code
// uses. Crypto++ keeps them in one file of instances for its whole library;
// that file also drags in elliptic curves, block ciphers and random
// generators, which the stub never uses. With these here, a statically
// linked stub takes only the integer, modular and MD5 code it needs.
#define CRYPTOPP_MANUALLY_INSTANTIATE_TEMPLATES
#include <cryptopp/algparam.h>
#include <cryptopp/modarith.h>
