// Log encodings of the server's own records whose zero fields must still be
// written: the version-2 request and the write-ahead log metadata.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "hoard/hoardserver/hoardserverpb/hoardserver.pb.h"
#include "hoard/hoardserver/hoardserverpb/raft_internal.pb.h"

namespace unicorv::hoard::hoardserverpb {

using ::hoardserverpb::InternalRaftRequest;
using ::hoardserverpb::Metadata;
using ::hoardserverpb::Request;

// Writes every field of r except PrevExist and Refresh, even at zero, in
// field-number order; unknown fields held from decoding follow them.
std::string EncodeRequest(const Request& r);

// Both fields always: 0x08 varint 0x10 varint.
std::string EncodeMetadata(uint64_t node_id, uint64_t cluster_id);
base::Result<Metadata> DecodeMetadata(const std::string& data);

// Marks every always-written field of a request present, so that an
// InternalRaftRequest carrying it as v2 serialises it in the log form.
void MarkRequestFields(Request* r);

}  // namespace unicorv::hoard::hoardserverpb
