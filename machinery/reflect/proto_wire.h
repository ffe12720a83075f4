// Protobuf wire helpers: varints, tags and length-delimited fields, for the
// generic codec and for leaves that write their own message bodies.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::reflect::wire {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) { v >>= 7; ++n; }
  return n;
}
inline uint8_t* PutVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) { *p++ = static_cast<uint8_t>(v | 0x80); v >>= 7; }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
inline size_t TagSize(int32_t field) { return VarintSize(static_cast<uint64_t>(field) << 3); }
inline uint8_t* PutTag(uint8_t* p, int32_t field, WireType wt) {
  return PutVarint(p, (static_cast<uint64_t>(field) << 3) | wt);
}
// Size of tag + length + body of a length-delimited field.
inline size_t BytesFieldSize(int32_t field, size_t len) { return TagSize(field) + VarintSize(len) + len; }
inline uint8_t* PutBytesField(uint8_t* p, int32_t field, std::string_view s) {
  p = PutTag(p, field, kLengthDelimited);
  p = PutVarint(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
inline uint8_t* PutVarintField(uint8_t* p, int32_t field, uint64_t v) {
  return PutVarint(PutTag(p, field, kVarint), v);
}
inline size_t VarintFieldSize(int32_t field, uint64_t v) { return TagSize(field) + VarintSize(v); }

// A forward reader over one message body.
class Reader {
 public:
  explicit Reader(std::string_view body)
      : p_(reinterpret_cast<const uint8_t*>(body.data())), end_(p_ + body.size()) {}
  bool done() const { return p_ >= end_; }
  base::Status Varint(uint64_t* v) {
    if (p_ < end_ && *p_ < 0x80) {
      *v = *p_++;
      return base::OkStatus();
    }
    return VarintSlow(v);
  }
  base::Status VarintSlow(uint64_t* v) {
    uint64_t r = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return base::InvalidArgument("proto: unexpected end of data in varint");
      uint8_t b = *p_++;
      r |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) {
        if (shift == 63 && b > 1) return base::InvalidArgument("proto: varint overflow");
        *v = r;
        return base::OkStatus();
      }
    }
    return base::InvalidArgument("proto: varint overflow");
  }
  // The next field's number and wire type.
  base::Status Tag(int32_t* field, WireType* wt) {
    if (p_ < end_ && *p_ < 0x80 && *p_ >= 8) {
      *field = *p_ >> 3;
      *wt = static_cast<WireType>(*p_ & 7);
      ++p_;
      return base::OkStatus();
    }
    uint64_t t;
    UNICORV_RETURN_IF_ERROR(Varint(&t));
    uint64_t f = t >> 3;
    if (f == 0 || f > 0x1FFFFFFF) return base::InvalidArgument("proto: illegal field number " + std::to_string(f));
    *field = static_cast<int32_t>(f);
    *wt = static_cast<WireType>(t & 7);
    return base::OkStatus();
  }
  base::Status Bytes(std::string_view* s) {
    if (p_ < end_ && *p_ < 0x80 && static_cast<size_t>(end_ - p_ - 1) >= *p_) {
      size_t n = *p_++;
      *s = std::string_view(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      return base::OkStatus();
    }
    uint64_t n;
    UNICORV_RETURN_IF_ERROR(Varint(&n));
    if (n > static_cast<uint64_t>(end_ - p_)) return base::InvalidArgument("proto: length exceeds the data");
    *s = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return base::OkStatus();
  }
  base::Status Fixed64(uint64_t* v) {
    if (end_ - p_ < 8) return base::InvalidArgument("proto: unexpected end of data");
    std::memcpy(v, p_, 8);
    p_ += 8;
    return base::OkStatus();
  }
  base::Status Fixed32(uint32_t* v) {
    if (end_ - p_ < 4) return base::InvalidArgument("proto: unexpected end of data");
    std::memcpy(v, p_, 4);
    p_ += 4;
    return base::OkStatus();
  }
  // Skips a field of the given wire type (groups are refused).
  base::Status Skip(WireType wt) {
    uint64_t u;
    std::string_view s;
    uint32_t f;
    switch (wt) {
      case kVarint: return Varint(&u);
      case kFixed64: return Fixed64(&u);
      case kLengthDelimited: return Bytes(&s);
      case kFixed32: return Fixed32(&f);
      default: return base::InvalidArgument("proto: unsupported wire type " + std::to_string(static_cast<int>(wt)));
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace unicorv::machinery::reflect::wire
