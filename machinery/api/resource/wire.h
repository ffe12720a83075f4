// Protobuf wire helpers shared by the hand-written message codecs of the
// value types (quantities, int-or-string): base-128 varints and the skipping of
// unknown fields. Errors carry the texts API clients see.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::api::resource {

// Bytes of v as a base-128 varint (1 to 10).
size_t VarintSize(uint64_t v);
// Appends v as a base-128 varint: seven bits per byte, lowest first.
void AppendVarint(std::string& out, uint64_t v);

// Reads a varint at data[*pos], advancing *pos. Fails with
// "proto: integer overflow" past 64 bits and "unexpected EOF" at the end.
base::Result<uint64_t> ReadVarint(std::string_view data, size_t* pos);

// The byte length of the field that starts at data[0] (key included). Groups
// are skipped without recursion, so nesting depth cannot exhaust the stack.
// The length may run past the data; the caller checks it.
base::Result<uint64_t> SkipField(std::string_view data);

// The shared error texts.
base::Status ErrUnexpectedEOF();
base::Status ErrIntOverflow();
base::Status ErrInvalidLength();

}  // namespace unicorv::machinery::api::resource
