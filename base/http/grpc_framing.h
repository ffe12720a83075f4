// The length-prefixed messages of a gRPC request body, followed as its
// bytes arrive: whether one has begun and is not yet whole, and how many
// came whole. It keeps no bytes.
//
// Internal to base/http.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace unicorv::base::http::internal {

class GrpcFraming {
 public:
  // The body's next `n` bytes.
  void Take(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (have_ < 5) {
        const size_t k = std::min<size_t>(5 - have_, n);
        std::copy(p, p + k, head_ + have_);
        have_ += k;
        p += k;
        n -= k;
        if (have_ == 5) {
          left_ = (uint64_t{head_[1]} << 24) | (uint64_t{head_[2]} << 16) | (uint64_t{head_[3]} << 8) | head_[4];
          declared_ = left_;
          if (left_ == 0) Done();
        }
        continue;
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, n));
      left_ -= k;
      p += k;
      n -= k;
      if (left_ == 0) Done();
    }
  }
  // A message has begun and is not whole yet.
  bool Inside() const { return have_ > 0; }
  uint64_t Whole() const { return whole_; }
  // The length the message begun declares, once its prefix is in (else 0).
  uint64_t Declared() const { return have_ == 5 ? declared_ : 0; }

 private:
  void Done() {
    have_ = 0;
    ++whole_;
  }
  uint8_t head_[5] = {};
  size_t have_ = 0;
  uint64_t left_ = 0, declared_ = 0, whole_ = 0;
};

}  // namespace unicorv::base::http::internal
