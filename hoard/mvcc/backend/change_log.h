// ChangeLog: the batch transaction's changes since its last saved commit,
// packed one after another in one buffer (a change costs one copy of its
// bytes, no allocation of its own), to be made again in a fresh transaction
// after a commit that failed for want of space.
//
// Thread safety: none; the batch lock guards it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace unicorv::hoard::mvcc::backend {

class ChangeLog {
 public:
  enum Kind : uint8_t { kBucket, kPut, kDelete };
  struct Change {
    Kind kind;
    double fill;
    std::string_view bucket, key, value;
  };

  void Append(Kind kind, double fill, std::string_view bucket, std::string_view key, std::string_view value) {
    Header h{kind, fill, static_cast<uint32_t>(bucket.size()), static_cast<uint32_t>(key.size()),
             static_cast<uint32_t>(value.size())};
    buf_.append(reinterpret_cast<const char*>(&h), sizeof h);
    buf_.append(bucket).append(key).append(value);
    ++count_;
  }
  // Visits the changes in the order they were made.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (size_t at = 0; at < buf_.size();) {
      Header h;
      std::memcpy(&h, buf_.data() + at, sizeof h);
      at += sizeof h;
      std::string_view rest(buf_.data() + at, buf_.size() - at);
      visit(Change{h.kind, h.fill, rest.substr(0, h.bucket), rest.substr(h.bucket, h.key),
                   rest.substr(h.bucket + h.key, h.value)});
      at += size_t{h.bucket} + h.key + h.value;
    }
  }
  // Keeps the buffer for the next batch unless a large one (a burst, or
  // changes held for long) left it far larger than a batch usually is.
  void Clear() {
    buf_.clear();
    if (buf_.capacity() > kKeptCapacity) std::string().swap(buf_);
    count_ = 0;
  }
  size_t size() const { return count_; }

 private:
  struct Header {
    Kind kind;
    double fill;
    uint32_t bucket, key, value;
  };
  static constexpr size_t kKeptCapacity = 8 << 20;
  std::string buf_;
  size_t count_ = 0;
};

}  // namespace unicorv::hoard::mvcc::backend
