// The envelope of a raft snapshot file, in protocol-buffers encoding with
// exact bytes: { uint32 crc = 1; bytes data = 2; }, both always written
// (0x08 <crc varint> 0x12 <length varint> <data>). `crc` is the CRC-32C of
// `data`, the raft Snapshot record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::snap::snappb {

struct Snapshot {
  uint32_t Crc = 0;
  std::string Data;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  // Clears the record first.
  base::Status Unmarshal(std::string_view data);

  friend bool operator==(const Snapshot& a, const Snapshot& b) { return a.Crc == b.Crc && a.Data == b.Data; }
};

}  // namespace unicorv::hoard::snap::snappb
