// The server side of the WebSocket protocol over a connection taken over
// from the HTTP/1.1 server: the upgrade handshake (with the caller choosing
// the sub-protocol and an Origin check), text and binary messages, ping,
// pong and close, time-outs and size limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::base::http {

// The peer closed the WebSocket (or answered our close); Read then fails
// with this kind, the message carrying the peer's code.
inline constexpr base::ErrorKind kWebSocketClosed{base::Code::kUnavailable, "websocket: closed"};

// Close codes.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseUnsupportedData = 1003;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseInternalError = 1011;

struct WebSocketOptions {
  // Picks one of the sub-protocols the client offered (in its order, empty
  // when it offered none), or "" for none; an error refuses the upgrade
  // (403 with its message). A choice that was not offered is a programming
  // error and is taken as none. Null: none is ever chosen.
  std::function<base::Result<std::string>(const std::vector<std::string>& offered)> choose_protocol;
  // Browsers send Origin; a request whose Origin names another host than
  // the request's Host (or one not in this list: "scheme://host[:port]") is
  // refused with 403, and so is one without Origin unless allowed below.
  std::vector<std::string> allowed_origins;
  bool allow_missing_origin = false;
  size_t max_frame_bytes = 16 << 20;    // a larger frame closes with 1009
  size_t max_message_bytes = 32 << 20;  // and so does a larger message
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// One upgraded connection. One thread reads (Read answers pings on its
// own) while others write; writes are serialized.
class WebSocketConn {
 public:
  explicit WebSocketConn(std::unique_ptr<HijackedConn> conn, std::string protocol, const WebSocketOptions& o);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // The next data message. Pings are answered and pongs passed over on the
  // way. A close from the peer is answered and fails with kWebSocketClosed;
  // a frame that breaks the protocol or a limit is answered with a close of
  // the right code and fails with InvalidArgument / ResourceExhausted.
  base::Result<WebSocketMessage> Read();
  // As Read, but never waits, for a connection driven from its loop
  // (base/http/ready.h): kErrWouldBlock while no whole message came (what
  // came stays for the next call), FailedPrecondition without a loop.
  base::Result<WebSocketMessage> TryRead();
  base::Status WriteText(std::string_view data) { return WriteFrame(0x1, data); }
  base::Status WriteBinary(std::string_view data) { return WriteFrame(0x2, data); }
  base::Status Ping(std::string_view payload = {});
  // Sends a close frame (once) with `code` and `reason` (cut to fit).
  base::Status Close(uint16_t code, std::string_view reason = {});
  // Time-outs of each later read and write (zero: none).
  void SetReadTimeout(std::chrono::milliseconds d) { conn_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::milliseconds d) { conn_->SetWriteTimeout(d); }
  // Ends the connection at once, without a close frame.
  void Abort() { conn_->Close(); }
  // Every frame from here on (the pongs and the close Read sends among
  // them) goes to `queue` instead of the connection: for a caller that
  // writes from the connection's loop without waiting. Called under the
  // writes' lock.
  void WriteTo(std::function<base::Status(std::string frame)> queue);
  bool CloseSent() const;
  HijackedConn& conn() { return *conn_; }

  const std::string& protocol() const { return protocol_; }
  const ConnInfo& conn_info() const { return conn_->Info(); }

 private:
  base::Status WriteFrame(uint8_t opcode, std::string_view payload);
  base::Result<WebSocketMessage> Next(bool wait);
  // Fills the buffer to at least `n` bytes; without `wait`, kErrWouldBlock
  // when the socket has no more yet.
  base::Status Need(size_t n, bool wait);
  base::Status Fail(uint16_t code, base::Status st);

  std::unique_ptr<HijackedConn> conn_;
  const std::string protocol_;
  const size_t max_frame_bytes_, max_message_bytes_;
  std::string in_;  // reader's
  size_t in_off_ = 0;
  WebSocketMessage msg_;  // reader's: the message begun
  bool in_message_ = false;
  mutable base::Mutex write_mu_;
  bool close_sent_ GUARDED_BY(write_mu_) = false;
  std::function<base::Status(std::string)> write_to_ GUARDED_BY(write_mu_);
};

// Whether `r` asks for a WebSocket upgrade: "Connection" holds the token
// upgrade and "Upgrade" the token websocket, case aside.
bool IsWebSocketRequest(const ServerRequest& r);

// Checks the handshake, answers 101 and returns the connection. A request
// that is no valid handshake is answered (400; 426 with the version we
// speak; 403 for the Origin) and the call fails.
base::Result<std::unique_ptr<WebSocketConn>> UpgradeWebSocket(ServerRequest& r, ResponseWriter& w,
                                                             const WebSocketOptions& o);

// UpgradeWebSocket in two steps, for an answer made later: the handshake
// checked without I/O (a request that is no valid handshake gets its
// refusal in `refusal`, to be sent as UpgradeWebSocket sends it), then the
// connection once taken over, its 101 sent.
struct WebSocketAccept {
  std::string head;      // the 101 answer
  std::string protocol;  // chosen; empty: none
};
base::Result<WebSocketAccept> CheckWebSocketUpgrade(const ServerRequest& r, const WebSocketOptions& o,
                                                    Response* refusal);
base::Result<std::unique_ptr<WebSocketConn>> AcceptWebSocket(std::unique_ptr<HijackedConn> conn, WebSocketAccept a,
                                                            const WebSocketOptions& o);

}  // namespace unicorv::base::http
