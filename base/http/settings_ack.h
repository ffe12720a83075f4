// The peer's acknowledgement of an empty SETTINGS frame that went out on a
// connection before an HTTP/2 session took it over: a port that tells its
// protocols apart by the first request sends one, because the clients of
// the RPC library send no call before the server's settings. The session
// never sent that frame, and ends a connection on an ACK it did not ask for.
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

  // Passes `data`, the client's next bytes from its connection preface on,
  // to `feed` without the first SETTINGS ACK. False once `feed` is.
  bool Filter(const uint8_t* data, size_t n, const Feed& feed);
  // The ACK came: every later byte goes on unchanged.
  bool Settled() const { return settled_; }

 private:
  size_t preface_left_ = 24;
  size_t payload_left_ = 0;
  std::array<uint8_t, 9> head_{};
  size_t head_have_ = 0;
  bool settled_ = false;
};

}  // namespace unicorv::base::http::internal
