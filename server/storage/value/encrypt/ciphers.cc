/*
 * Draws random bytes from OpenSSL and wipes memory with OPENSSL_cleanse, which compilers do not
 * optimize away as they may a memset before a free.
 */
#include "server/storage/value/encrypt/ciphers.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

namespace unicorv::server::storage::value::encrypt {

base::Status ReadRandom(unsigned char* out, size_t n) {
  // RAND_bytes takes an int, so a larger count is refused before the cast.
  if (n > INT_MAX || RAND_bytes(out, static_cast<int>(n)) != 1) return base::Status(kErrShortRandom);
  return base::OkStatus();
}

void Wipe(void* p, size_t n) {
  if (n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace unicorv::server::storage::value::encrypt
