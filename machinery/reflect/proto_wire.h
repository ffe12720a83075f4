// Protobuf wire helpers: varints, tags and length-delimited fields, for the
// generic codec and for leaves that write their own message bodies.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::reflect::wire {

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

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

// A forward reader over one message body. Its errors carry the texts every
// protobuf message of the API reports; `record` names the message in the two
// that say which message was being read.
class Reader {
 public:
  explicit Reader(std::string_view body, std::string_view record = {})
      : p_(reinterpret_cast<const uint8_t*>(body.data())), end_(p_ + body.size()), record_(record) {}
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
      if (p_ >= end_) return UnexpectedEOF();
      uint8_t b = *p_++;
      r |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) {
        if (shift == 63 && b > 1) return IntegerOverflow();
        *v = r;
        return base::OkStatus();
      }
    }
    return IntegerOverflow();
  }
  // The next field's number and wire type. An end-group key or a field
  // number of 0 or below (after the 32-bit cut) cannot start a field.
  base::Status Tag(int32_t* field, WireType* wt) {
    if (p_ < end_ && *p_ < 0x80 && *p_ >= 8 && (*p_ & 7) != kEndGroup) {
      *field = *p_ >> 3;
      *wt = static_cast<WireType>(*p_ & 7);
      ++p_;
      return base::OkStatus();
    }
    uint64_t t;
    UNICORV_RETURN_IF_ERROR(Varint(&t));
    const int32_t f = static_cast<int32_t>(t >> 3);
    const int w = static_cast<int>(t & 7);
    if (w == kEndGroup) return base::InvalidArgument(Prefix() + "wiretype end group for non-group");
    if (f <= 0) {
      return base::InvalidArgument(Prefix() + "illegal tag " + std::to_string(f) + " (wire type " + std::to_string(w) +
                                   ")");
    }
    *field = f;
    *wt = static_cast<WireType>(w);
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
    if (static_cast<int64_t>(n) < 0) return NegativeLength();
    if (n > static_cast<uint64_t>(end_ - p_)) return UnexpectedEOF();
    *s = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return base::OkStatus();
  }
  base::Status Fixed64(uint64_t* v) {
    if (end_ - p_ < 8) return UnexpectedEOF();
    std::memcpy(v, p_, 8);
    p_ += 8;
    return base::OkStatus();
  }
  base::Status Fixed32(uint32_t* v) {
    if (end_ - p_ < 4) return UnexpectedEOF();
    std::memcpy(v, p_, 4);
    p_ += 4;
    return base::OkStatus();
  }
  // Skips a field of the given wire type; a group up to its end-group key,
  // nested groups included (counted, not recursed, so depth costs no stack).
  base::Status Skip(WireType wt) {
    int depth = 0;
    uint32_t w = wt;
    while (true) {
      uint64_t u;
      std::string_view s;
      uint32_t f;
      switch (w) {
        case kVarint: UNICORV_RETURN_IF_ERROR(Varint(&u)); break;
        case kFixed64: UNICORV_RETURN_IF_ERROR(Fixed64(&u)); break;
        case kLengthDelimited: UNICORV_RETURN_IF_ERROR(Bytes(&s)); break;
        case kFixed32: UNICORV_RETURN_IF_ERROR(Fixed32(&f)); break;
        case kStartGroup: ++depth; break;
        case kEndGroup: --depth; break;
        default: return base::InvalidArgument("proto: illegal wireType " + std::to_string(w));
      }
      if (depth <= 0) return base::OkStatus();
      uint64_t key;
      UNICORV_RETURN_IF_ERROR(Varint(&key));
      w = static_cast<uint32_t>(key & 7);
    }
  }

 private:
  static base::Status UnexpectedEOF() { return base::InvalidArgument("unexpected EOF"); }
  static base::Status IntegerOverflow() { return base::InvalidArgument("proto: integer overflow"); }
  static base::Status NegativeLength() {
    return base::InvalidArgument("proto: negative length found during unmarshaling");
  }
  std::string Prefix() const { return record_.empty() ? "proto: " : "proto: " + std::string(record_) + ": "; }

  const uint8_t* p_;
  const uint8_t* end_;
  std::string_view record_;
};

}  // namespace unicorv::machinery::reflect::wire
