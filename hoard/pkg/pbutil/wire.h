// Protocol-buffers wire primitives for the store's small hand-written records
// (the log's Record and Snapshot, the snapshot file envelope, the key-value
// record read back at a restart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::pkg::pbutil {

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

inline void AppendVarint(std::string* out, uint64_t v) {
  uint8_t buf[10];
  out->append(reinterpret_cast<char*>(buf), PutVarint(buf, v) - buf);
}

// A forward reader over encoded bytes. Errors name the record being decoded.
class WireReader {
 public:
  WireReader(std::string_view data, const char* record) : p_(data), record_(record) {}

  bool done() const { return p_.empty(); }
  size_t offset_from(std::string_view whole) const { return p_.data() - whole.data(); }

  base::Status Varint(uint64_t* v) {
    uint64_t r = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_.empty()) return base::DataLoss(std::string("proto: ") + record_ + ": unexpected end of data");
      uint8_t b = static_cast<uint8_t>(p_.front());
      p_.remove_prefix(1);
      r |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) {
        *v = r;
        return base::Status();
      }
    }
    return base::DataLoss("proto: integer overflow");
  }

  // Reads a tag; an end-group tag and a field number below 1 are refused. A
  // wire type the encoding does not define is refused where the field is
  // read or skipped. The field number is the tag's upper bits taken as a
  // signed 32-bit value, as the standard decoder takes it: a number past the
  // schema's range is an unknown field kept like any other, and one whose
  // 32-bit form is negative is refused with that negative number.
  base::Status Tag(uint32_t* field, uint32_t* wire) {
    uint64_t t;
    UNICORV_RETURN_IF_ERROR(Varint(&t));
    const int32_t number = static_cast<int32_t>(static_cast<uint32_t>(t >> 3));
    *wire = static_cast<uint32_t>(t & 7);
    if (*wire == 4) return base::DataLoss("proto: " + std::string(record_) + ": wiretype end group for non-group");
    if (number <= 0) {
      return base::DataLoss("proto: " + std::string(record_) + ": illegal tag " + std::to_string(number) +
                            " (wire type " + std::to_string(t & 7) + ")");
    }
    *field = static_cast<uint32_t>(number);
    return base::Status();
  }

  base::Status Bytes(std::string_view* out) {
    uint64_t n;
    UNICORV_RETURN_IF_ERROR(Varint(&n));
    if (static_cast<int64_t>(n) < 0) return base::DataLoss("proto: negative length found during unmarshaling");
    if (n > p_.size()) return base::DataLoss(std::string("proto: ") + record_ + ": unexpected end of data");
    *out = p_.substr(0, n);
    p_.remove_prefix(n);
    return base::Status();
  }

  // Skips the value of an unknown field of wire type `wire`. A group is
  // skipped by counting the open ones, so nesting takes no stack.
  base::Status Skip(uint32_t wire) {
    uint64_t v;
    std::string_view s;
    switch (wire) {
      case 0: return Varint(&v);
      case 1: return Fixed(8);
      case 2: return Bytes(&s);
      case 3: {
        for (uint64_t depth = 1; depth > 0;) {
          uint64_t t;
          UNICORV_RETURN_IF_ERROR(Varint(&t));
          const uint32_t inner = static_cast<uint32_t>(t & 7);
          if (inner == 3) {
            ++depth;
          } else if (inner == 4) {
            --depth;
          } else {
            UNICORV_RETURN_IF_ERROR(Skip(inner));
          }
        }
        return base::Status();
      }
      case 5: return Fixed(4);
      default:
        return base::DataLoss("proto: illegal wireType " + std::to_string(wire));
    }
  }

  static base::Status WrongWireType(uint32_t wire, const char* field) {
    return base::DataLoss("proto: wrong wireType = " + std::to_string(wire) + " for field " + field);
  }

 private:
  base::Status Fixed(size_t n) {
    if (p_.size() < n) return base::DataLoss(std::string("proto: ") + record_ + ": unexpected end of data");
    p_.remove_prefix(n);
    return base::Status();
  }

  std::string_view p_;
  const char* record_;
};

}  // namespace unicorv::hoard::pkg::pbutil
