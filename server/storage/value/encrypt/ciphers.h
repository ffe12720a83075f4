// What the encrypting transformers share: the system's cryptographically
// secure random source (fresh nonces and IVs for every write), the marker of
// encrypted values and the common read failures.
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"

namespace unicorv::server::storage::value::encrypt {

inline constexpr base::ErrorKind kErrShortRandom{base::Code::kInternal, "unable to read sufficient random bytes"};

// Fills out[0, n) or fails with kErrShortRandom.
base::Status ReadRandom(unsigned char* out, size_t n);

// Overwrites key material in place before its memory is given back, so a
// freed key is not left readable in the heap.
void Wipe(void* p, size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

// The prefix every encrypted value starts with, so that a reader that does
// not decrypt can refuse it instead of handing ciphertext to a decoder.
inline constexpr char kEncryptedPrefix[] = "cvz:enc:";

// The shared read failures of the ciphers.
inline constexpr base::ErrorKind kErrShortData{base::Code::kDataLoss,
                                               "the stored data was shorter than the required size"};

}  // namespace unicorv::server::storage::value::encrypt
