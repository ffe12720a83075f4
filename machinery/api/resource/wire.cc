/*
 * Encodes and decodes base-128 varints and measures the length of fields whose contents the caller
 * passes over. SkipField builds on ReadVarint, which moves a position forward, so key, length and
 * payload are consumed in order from one cursor. Truncated, overlong or negative-length input
 * comes back as one of the three Err statuses.
 */
#include "machinery/api/resource/wire.h"

#include <fmt/format.h>

#include <algorithm>

namespace unicorv::machinery::api::resource {

base::Status ErrUnexpectedEOF() { return base::InvalidArgument("unexpected EOF"); }
base::Status ErrIntOverflow() { return base::InvalidArgument("proto: integer overflow"); }
base::Status ErrInvalidLength() {
  return base::InvalidArgument("proto: negative length found during unmarshaling");
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// 300 becomes 0xAC 0x02: the low seven bits 0x2C with the continuation bit set, then the remaining
// 2.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

base::Result<uint64_t> ReadVarint(std::string_view data, size_t* pos) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Ten bytes use shifts 0 to 63, so an eleventh is refused here, before the end-of-data check.
    if (shift >= 64) return ErrIntOverflow();
    if (*pos >= data.size()) return ErrUnexpectedEOF();
    uint8_t b = static_cast<uint8_t>(data[(*pos)++]);
    v |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return v;
  }
}

base::Result<uint64_t> SkipField(std::string_view data) {
  size_t pos = 0;
  int64_t depth = 0;  // open groups
  while (true) {
    UNICORV_ASSIGN_OR_RETURN(uint64_t key, ReadVarint(data, &pos));
    switch (key & 7) {
      case 0:
        UNICORV_RETURN_IF_ERROR(ReadVarint(data, &pos));
        break;
      case 1:
        pos += 8;
        break;
      case 2: {
        UNICORV_ASSIGN_OR_RETURN(uint64_t len, ReadVarint(data, &pos));
        if (static_cast<int64_t>(len) < 0) return ErrInvalidLength();
        // Compares with the bytes left because pos + len could wrap.
        if (len > data.size() - std::min(pos, data.size())) return ErrUnexpectedEOF();
        pos += len;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        --depth;
        break;
      case 5:
        pos += 4;
        break;
      default:
        return base::InvalidArgument(fmt::format("proto: illegal wireType {}", key & 7));
    }
    // Outside a group this ends after one field; for 0x0B 0x08 0x01 0x0C depth goes 1, 1, 0 and
    // the result is 4.
    if (depth <= 0) return pos;
    // Inside a group every further field must lie within the data.
    if (pos > data.size()) return ErrUnexpectedEOF();
  }
}

}  // namespace unicorv::machinery::api::resource
