// The version-2 storage helper: the storage contract over the store's
// version-2 keys API ("/v2/keys"). Each object is the value of one key
// (the path prefix joined with the caller's key); resource versions are the
// nodes' modified indexes; writes are create-only sets and compare-and-swaps
// on the modified index. Decoded objects are cached by modified index and
// shared between lists and watches of one helper.
//
// Thread safety: any number of request and watch threads at once.
#pragma once

#include <memory>
#include <string>

#include "hoard/client/client.h"
#include "machinery/runtime/interfaces.h"
#include "server/storage/interfaces.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::hoard {

namespace v2client = ::unicorv::hoard::client;

// GuaranteedUpdate, and a Delete with preconditions, give up after this many
// lost compares with a resource-version conflict (code 3) rather than loop
// without end.
inline constexpr int kMaxUpdateAttempts = 256;

// Builds no connection; `client` must stay open while the storage is used.
std::unique_ptr<Interface> NewHoardStorage(std::shared_ptr<v2client::Client> client,
                                           std::shared_ptr<const runtime::Codec> codec, std::string prefix,
                                           bool quorum, int cache_size, const runtime::ObjectCopier* copier,
                                           value::TransformerPtr transformer);

}  // namespace unicorv::server::storage::hoard
