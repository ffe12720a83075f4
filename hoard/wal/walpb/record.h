// Records of the write-ahead log, in protocol-buffers encoding with exact
// bytes (the log's checksums depend on them):
//   Record   { int64 type = 1; uint32 crc = 2; optional bytes data = 3; }
//   Snapshot { uint64 index = 1; uint64 term = 2; }
// Scalars are always written, even when zero; `data` is written whenever
// present (also when empty); unknown fields a decoded record carried are
// written back after the known ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::wal::walpb {

inline constexpr base::ErrorKind kErrCRCMismatch{base::Code::kDataLoss, "walpb: crc mismatch"};
inline const base::Status& ErrCRCMismatch() { return base::Sentinel<kErrCRCMismatch>(); }

struct Record {
  int64_t Type = 0;
  uint32_t Crc = 0;
  std::optional<std::string> Data;
  std::string unknown_fields;

  size_t Size() const;
  // REQUIRES: buf holds Size() bytes. Returns the count written.
  size_t MarshalTo(uint8_t* buf) const;
  std::string Marshal() const;
  // Clears the record first.
  base::Status Unmarshal(std::string_view data);

  // OK when Crc == crc; else clears the record and returns ErrCRCMismatch().
  base::Status Validate(uint32_t crc);

  friend bool operator==(const Record&, const Record&) = default;
};

struct Snapshot {
  uint64_t Index = 0;
  uint64_t Term = 0;
  std::string unknown_fields;

  size_t Size() const;
  std::string Marshal() const;
  base::Status Unmarshal(std::string_view data);

  friend bool operator==(const Snapshot& a, const Snapshot& b) {
    return a.Index == b.Index && a.Term == b.Term;
  }
};

}  // namespace unicorv::hoard::wal::walpb
