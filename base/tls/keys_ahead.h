// RSA keys begun ahead of their use. Making a 2048-bit key takes 0.1-0.3 s
// of one core, on the start's critical path more than once (the cluster's
// authority, its serving pair, the API server's loopback certificate): a
// start that knows it will need some begins them all at once, each on a
// thread of its own, and NewRSAKey hands out a key begun ahead (waiting for
// it if it is not done yet) before it makes one itself. A key is handed out
// once; nothing here is ever kept or written.
#pragma once

#include <optional>

#include "base/status.h"
#include "base/tls/pem.h"

namespace unicorv::base::tls {

// Begins `count` keys of `bits` on threads of their own.
void MakeRSAKeysAhead(int bits, int count);

// A key of `bits` begun ahead, if one is waiting to be taken; the oldest
// first. Blocks until it is done.
std::optional<Result<Key>> TakeRSAKeyAhead(int bits);

}  // namespace unicorv::base::tls
