#include "base/http/settings_ack.h"

#include <algorithm>

namespace unicorv::base::http::internal {

namespace {

bool IsAck(const uint8_t* h) {
  const size_t len = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
  return h[3] == 0x4 && (h[4] & 0x1) && len == 0;
}

size_t Length(const uint8_t* h) { return size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2]; }

}  // namespace

bool OwedSettingsAck::Drop() {
  const bool drop = acks_ < 32 && (drop_ >> acks_) & 1;
  ++acks_;
  settled_ = acks_ >= 32 || (drop_ >> acks_) == 0;
  return drop;
}

bool OwedSettingsAck::Filter(const uint8_t* data, size_t n, const Feed& feed) {
  // Runs of bytes that go on are fed whole; only a frame header cut by the
  // end of a read is held back until it is complete.
  const uint8_t* run = data;
  const uint8_t* p = data;
  const uint8_t* const end = data + n;
  auto flush = [&] { return p == run || feed(run, static_cast<size_t>(p - run)); };
  while (p < end && !settled_) {
    if (preface_left_ > 0 || payload_left_ > 0) {
      size_t& left = preface_left_ > 0 ? preface_left_ : payload_left_;
      size_t take = std::min(left, static_cast<size_t>(end - p));
      left -= take;
      p += take;
      continue;
    }
    if (head_have_ == 0 && end - p >= 9) {  // a whole header in this read
      if (IsAck(p)) {
        if (Drop()) {
          if (!flush()) return false;
          p += 9;
          run = p;
        } else {
          p += 9;
        }
        continue;
      }
      payload_left_ = Length(p);
      p += 9;
      continue;
    }
    // A header cut by the end of a read: what came before it goes on now.
    if (!flush()) return false;
    size_t take = std::min(head_.size() - head_have_, static_cast<size_t>(end - p));
    std::copy(p, p + take, head_.begin() + static_cast<ptrdiff_t>(head_have_));
    head_have_ += take;
    p += take;
    run = p;
    if (head_have_ < head_.size()) break;
    head_have_ = 0;
    const bool ack = IsAck(head_.data());
    if (ack && Drop()) continue;
    if (!feed(head_.data(), head_.size())) return false;
    if (!ack) payload_left_ = Length(head_.data());
  }
  p = end;
  return flush();
}

}  // namespace unicorv::base::http::internal
