// The version-3 store: the storage contract over the store's version-3
// client. Every API object lives under one key (the storage's path prefix
// joined with the caller's key); its value is the codec's encoding, without
// a resource version, passed through the value transformer with the key as
// authenticated data. An object's resource version is its key's mod
// revision; every write is a transaction that compares the key's mod
// revision with the one the writer read (0 for a create).
//
// Thread safety: no mutable state; any number of threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "hoard/clientv3/client.h"
#include "machinery/runtime/interfaces.h"
#include "server/storage/interfaces.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::hoard3 {

namespace clientv3 = ::unicorv::hoard::clientv3;

using ClientPtr = std::shared_ptr<clientv3::Client>;
using CodecPtr = std::shared_ptr<const runtime::Codec>;

// Point reads are linearizable. An update that takes 500 ms or more is
// logged with its steps, timed by `clock` (null: the real one), which must
// outlive the store.
std::unique_ptr<Interface> New(ClientPtr client, CodecPtr codec, std::string prefix,
                               value::TransformerPtr transformer, base::clock::PassiveClock* clock = nullptr);
// Point reads are served by the contacted member alone; lists stay
// linearizable.
std::unique_ptr<Interface> NewWithNoQuorumRead(ClientPtr client, CodecPtr codec, std::string prefix,
                                               value::TransformerPtr transformer,
                                               base::clock::PassiveClock* clock = nullptr);

// "/" joined with `prefix`, cleaned: "registry", "/registry/" -> "/registry".
std::string PathPrefix(std::string_view prefix);

}  // namespace unicorv::server::storage::hoard3
