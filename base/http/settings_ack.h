// The peer's acknowledgements of SETTINGS frames the session is not to see
// acknowledged: an empty one that went out on a connection before an HTTP/2
// session took it over (a port that tells its protocols apart by the first
// request sends one, because the clients of the RPC library send no call
// before the server's settings; the session never sent it, and ends a
// connection on an ACK it did not ask for), and the session's own stream
// limit, which nghttp2 enforces on a stream past it by refusing that stream
// only while the limit is unacknowledged (acknowledged, it ends the whole
// connection).
//
// Thread safety: none; one per connection, used by its session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace unicorv::base::http::internal {

class OwedSettingsAck {
 public:
  using Feed = std::function<bool(const uint8_t*, size_t)>;

  // `drop`: which ACKs to take out, bit i for the client's (i+1)-th.
  explicit OwedSettingsAck(uint32_t drop = 1) : drop_(drop), settled_(drop == 0) {}

  // Passes `data`, the client's next bytes from its connection preface on,
  // to `feed` without the ACKs to drop. False once `feed` is.
  bool Filter(const uint8_t* data, size_t n, const Feed& feed);
  // The last ACK to drop came: every later byte goes on unchanged.
  bool Settled() const { return settled_; }

 private:
  size_t preface_left_ = 24;
  size_t payload_left_ = 0;
  std::array<uint8_t, 9> head_{};
  size_t head_have_ = 0;
  uint32_t drop_;
  int acks_ = 0;  // seen so far
  bool settled_;

  // An ACK came: true when it is one to drop.
  bool Drop();
};

}  // namespace unicorv::base::http::internal
