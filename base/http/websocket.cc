/*
 * Serves the server side of WebSocket: it checks an upgrade request, answers it with a 101 head,
 * then reads and writes frames on the hijacked connection. A request passes the header and origin
 * checks first; a refusal is still an ordinary HTTP response, while success hands the raw
 * connection to a WebSocketConn. Reading gathers bytes in in_, takes whole frames from it and
 * builds the message in msg_, so blocking and loop-driven reads share one parser. Writes go
 * through WriteFrame, where write_mu_ guards close_sent_ and keeps frames in order. Nothing is
 * sent after a close frame.
 */
#include "base/http/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/beast/http.hpp>

#include <algorithm>

#include "base/http/conn_errors.h"
#include "base/http/ready.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/utf8.h"

namespace unicorv::base::http {

namespace {

// Fixed by RFC 6455: the client hashes the same string with its key, so another value here fails
// the handshake.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A missing field and an empty one both give "", which callers treat alike. Of a repeated field,
// one value is returned.
std::string Field(const ServerRequest& r, bh::field f) {
  auto it = r.msg.find(f);
  return it == r.msg.end() ? "" : std::string(it->value());
}

// Whether a comma-separated field holds `token`, case aside.
bool HasToken(const ServerRequest& r, bh::field f, std::string_view token) {
  // The field may come on several lines, each with its own list, so "Connection: keep-alive,
  // Upgrade" matches "upgrade". `token` must be given in lower case, as just the field's side is
  // lowered.
  for (auto [it, end] = r.msg.equal_range(f); it != end; ++it) {
    for (auto part : base::strings::Split(std::string_view(it->value().data(), it->value().size()), ',')) {
      if (base::strings::ToLower(base::strings::TrimSpace(part)) == token) return true;
    }
  }
  return false;
}

// Base64 of the SHA-1 of key and GUID. The key goes in as the text that was sent, not decoded.
std::string AcceptKey(const std::string& key) {
  std::string in = key + std::string(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // 20 digest bytes make 4 * (22 / 3) = 28 characters, plus one for the NUL that EVP_EncodeBlock
  // writes but leaves out of its count.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// A key is 16 random bytes in base64: 24 characters ending in "==".
bool ValidKey(const std::string& key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  unsigned char out[18];
  // EVP_DecodeBlock counts padding as bytes, so 24 characters give 18 even though two of those are
  // from "==". This is why `out` holds 18 and not 16.
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

// host[:port] of an Origin, without its scheme's default port; "" when it
// is no "http(s)://host[:port]".
std::string OriginHost(std::string_view origin, std::string* scheme) {
  std::string o = base::strings::ToLower(origin);
  size_t sep = o.find("://");
  // An opaque origin such as "null" ends here and can then be admitted just by an exact entry in
  // the allowed list.
  if (sep == std::string::npos) return "";
  *scheme = o.substr(0, sep);
  std::string host = o.substr(sep + 3);
  if (host.empty() || host.find('/') != std::string::npos) return "";
  if ((*scheme == "https" && host.ends_with(":443")) || (*scheme == "http" && host.ends_with(":80"))) {
    host = host.substr(0, host.rfind(':'));
  }
  return host;
}

// Tries in order: no Origin at all, which the options decide; the configured list, compared as
// whole origins with their scheme; and last, the same host as the request was sent to.
bool OriginAllowed(const ServerRequest& r, const WebSocketOptions& o) {
  std::string origin = Field(r, bh::field::origin);
  if (origin.empty()) return o.allow_missing_origin;
  for (const auto& allowed : o.allowed_origins) {
    if (base::strings::ToLower(allowed) == base::strings::ToLower(origin)) return true;
  }
  std::string scheme;
  std::string host = OriginHost(origin, &scheme);
  if (host.empty()) return false;
  std::string want = base::strings::ToLower(Field(r, bh::field::host));
  if (host == want) return true;
  // Host with the default port spelled out.
  return (scheme == "https" && want == host + ":443") || (scheme == "http" && want == host + ":80");
}

}  // namespace

bool IsWebSocketRequest(const ServerRequest& r) {
  return HasToken(r, bh::field::upgrade, "websocket") && HasToken(r, bh::field::connection, "upgrade");
}

// Sends nothing itself: on failure `refusal` holds the response for the caller to send, and on
// success it is left untouched. The returned head must be written before any frame.
base::Result<WebSocketAccept> CheckWebSocketUpgrade(const ServerRequest& r, const WebSocketOptions& o,
                                                    Response* refusal) {
  auto refuse = [&](int status, std::string_view text, std::string_view why) -> base::Status {
    *refusal = PlainError(status, text);
    // Tells a client of another version which one to retry with.
    if (status == 426) refusal->set("Sec-WebSocket-Version", "13");
    return InvalidArgument("websocket: " + std::string(why));
  };
  // Beast writes HTTP/1.1 as 11.
  if (r.msg.method() != bh::verb::get || r.msg.version() != 11) {
    return refuse(400, "400 Bad Request", "the handshake is an HTTP/1.1 GET");
  }
  if (!IsWebSocketRequest(r)) {
    return refuse(400, "400 Bad Request", "missing Upgrade: websocket or Connection: Upgrade");
  }
  if (Field(r, bh::field::sec_websocket_version) != "13") {
    return refuse(426, "426 Upgrade Required", "unsupported version");
  }
  std::string key(base::strings::TrimSpace(Field(r, bh::field::sec_websocket_key)));
  if (!ValidKey(key)) return refuse(400, "400 Bad Request", "bad Sec-WebSocket-Key");
  if (!OriginAllowed(r, o)) {
    return refuse(403, "403 Forbidden: origin not allowed",
                  "origin " + base::strings::Quote(Field(r, bh::field::origin)) + " refused");
  }
  std::vector<std::string> offered;
  for (auto [it, end] = r.msg.equal_range(bh::field::sec_websocket_protocol); it != end; ++it) {
    for (auto part : base::strings::Split(std::string_view(it->value().data(), it->value().size()), ',')) {
      auto p = base::strings::TrimSpace(part);
      if (!p.empty()) offered.emplace_back(p);
    }
  }
  std::string protocol;
  // Asked after the origin check, so a refused origin never reaches the callback. Its error
  // message goes to the client in the 403 body.
  if (o.choose_protocol) {
    auto chosen = o.choose_protocol(offered);
    if (!chosen.ok()) return refuse(403, "403 Forbidden: " + chosen.status().message(), chosen.status().message());
    protocol = std::move(chosen).value();
  }
  // A client must fail the connection when it is given a sub-protocol it did not offer, so such a
  // choice is dropped and the upgrade goes on without one.
  if (!protocol.empty() && std::find(offered.begin(), offered.end(), protocol) == offered.end()) {
    LogWarning("websocket: chosen sub-protocol {} was not offered; none is used", protocol);
    protocol.clear();
  }
  WebSocketAccept a;
  a.head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           AcceptKey(key) + "\r\n";
  if (!protocol.empty()) a.head += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  a.head += "\r\n";
  a.protocol = std::move(protocol);
  return a;
}

// Takes ownership of the connection. The head is written here directly, before a WebSocketConn
// exists that could put a frame ahead of it; if that write fails, the connection is destroyed on
// return.
base::Result<std::unique_ptr<WebSocketConn>> AcceptWebSocket(std::unique_ptr<HijackedConn> conn, WebSocketAccept a,
                                                            const WebSocketOptions& o) {
  UNICORV_RETURN_IF_ERROR(conn->Write(a.head));
  return std::make_unique<WebSocketConn>(std::move(conn), std::move(a.protocol), o);
}

base::Result<std::unique_ptr<WebSocketConn>> UpgradeWebSocket(ServerRequest& r, ResponseWriter& w,
                                                             const WebSocketOptions& o) {
  // The refusal has to go out through `w`, so the hijack waits until the checks have passed.
  Response refusal;
  auto accept = CheckWebSocketUpgrade(r, o, &refusal);
  if (!accept.ok()) {
    (void)w.Send(std::move(refusal));
    return accept.status();
  }
  UNICORV_ASSIGN_OR_RETURN(auto conn, w.Hijack());
  return AcceptWebSocket(std::move(conn), std::move(*accept), o);
}

// ---- frames

WebSocketConn::WebSocketConn(std::unique_ptr<HijackedConn> conn, std::string protocol, const WebSocketOptions& o)
    : conn_(std::move(conn)), protocol_(std::move(protocol)), max_frame_bytes_(o.max_frame_bytes),
      max_message_bytes_(o.max_message_bytes) {}

// Closes the connection without sending a close frame; a caller that wants one calls Close first.
WebSocketConn::~WebSocketConn() { conn_->Close(); }

// From now on frames go to `queue` instead of the connection. It is called with write_mu_ held, so
// it gets frames in their order and must not call back into methods that take that lock.
void WebSocketConn::WriteTo(std::function<base::Status(std::string frame)> queue) {
  base::MutexLock l(write_mu_);
  write_to_ = std::move(queue);
}

bool WebSocketConn::CloseSent() const {
  base::MutexLock l(write_mu_);
  return close_sent_;
}

// Makes at least `n` unread bytes available from in_off_ on. It may erase or reallocate in_, so
// pointers into the buffer do not survive a call. When a read fails, the bytes gathered so far
// stay for the next try.
base::Status WebSocketConn::Need(size_t n, bool wait) {
  // What was taken goes once it is all or much of the buffer, so a peer
  // that keeps a frame begun at every read grows it no further.
  if (in_off_ > 0 && (in_off_ == in_.size() || in_off_ >= (64 << 10))) {
    in_.erase(0, in_off_);
    in_off_ = 0;
  }
  ReadyConn* ready = wait ? nullptr : AsReady(*conn_);
  if (!wait && ready == nullptr) return FailedPrecondition("websocket: the connection is not driven from a loop");
  while (in_.size() - in_off_ < n) {
    char buf[16 << 10];
    // A read may bring more than `n` bytes; the surplus is the start of later frames and stays in
    // in_.
    UNICORV_ASSIGN_OR_RETURN(size_t got, wait ? conn_->Read(buf, sizeof(buf)) : ready->TryRead(buf, sizeof(buf)));
    if (got == 0) return base::Status(kErrConnectionEnded, "websocket: connection ended by " + conn_->Info().remote_addr);
    in_.append(buf, got);
  }
  return OkStatus();
}

// Sends a close with `code`, then hands back the original status; the close's own result is
// dropped so that it cannot hide the cause.
base::Status WebSocketConn::Fail(uint16_t code, base::Status st) {
  // Lengths and codes only: a frame's payload may be anyone's data.
  UNICORV_V(2)("websocket: {}: {}", conn_->Info().remote_addr, st.message());
  (void)Close(code);
  return st;
}

base::Result<WebSocketMessage> WebSocketConn::Read() { return Next(true); }

base::Result<WebSocketMessage> WebSocketConn::TryRead() { return Next(false); }

// A frame is taken only once it came whole, so a try that found too little
// starts over at the same frame; the message it belongs to stays in msg_.
base::Result<WebSocketMessage> WebSocketConn::Next(bool wait) {
  WebSocketMessage& msg = msg_;
  bool& in_message = in_message_;
  for (;;) {
    // in_off_ still points at the frame's start, so each Need counts from there: first 2 bytes,
    // then the header, then header and payload.
    UNICORV_RETURN_IF_ERROR(Need(2, wait));
    auto b0 = static_cast<uint8_t>(in_[in_off_]), b1 = static_cast<uint8_t>(in_[in_off_ + 1]);
    bool fin = b0 & 0x80;
    uint8_t opcode = b0 & 0x0f;
    bool masked = b1 & 0x80;
    // Up to 125 this is the length itself; 126 and 127 say that 2 or 8 length bytes follow. Bytes
    // 0x81 0x85 are a final, masked text frame of 5 bytes.
    uint64_t len = b1 & 0x7f;
    size_t header = 2;
    if (len == 126) {
      header = 4;
    } else if (len == 127) {
      header = 10;
    }
    header += 4;  // the mask
    if (b0 & 0x70) return Fail(kCloseProtocolError, InvalidArgument("websocket: reserved bits set"));
    if (!masked) return Fail(kCloseProtocolError, InvalidArgument("websocket: client frame not masked"));
    UNICORV_RETURN_IF_ERROR(Need(header, wait));
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data() + in_off_);
    if (len == 126) {
      // Big-endian: 0x01 0x2C is 300.
      len = (uint64_t{p[2]} << 8) | p[3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      if (len >> 63) return Fail(kCloseProtocolError, InvalidArgument("websocket: frame length out of range"));
    }
    bool control = opcode & 0x8;
    if (control && (len > 125 || !fin)) {
      return Fail(kCloseProtocolError, InvalidArgument("websocket: control frame of " + std::to_string(len) +
                                                       " bytes" + (fin ? "" : ", fragmented")));
    }
    // Checked on the announced length, before the payload is awaited, so an oversized frame is
    // refused without being buffered.
    if (len > max_frame_bytes_) {
      return Fail(kCloseTooBig, ResourceExhausted("websocket: frame of " + std::to_string(len) +
                                                  " bytes over the limit of " + std::to_string(max_frame_bytes_)));
    }
    // Counts the fragments already held: with a limit of 100 and 60 held, a continuation of 50 is
    // refused. Control frames may come between fragments and add nothing to the message.
    if (!control && msg.data.size() + len > max_message_bytes_) {
      return Fail(kCloseTooBig, ResourceExhausted("websocket: message of more than " +
                                                  std::to_string(max_message_bytes_) + " bytes"));
    }
    // Copied out because the next Need may move the buffer that `p` points into.
    uint8_t mask[4];
    std::copy(p + header - 4, p + header, mask);
    UNICORV_RETURN_IF_ERROR(Need(header + len, wait));
    std::string payload = in_.substr(in_off_ + header, len);
    // The frame counts as taken from here. Until this line neither in_off_ nor the message has
    // changed, which is what lets TryRead start over.
    in_off_ += header + len;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);

    switch (opcode) {
      case 0x0:  // continuation
        if (!in_message) return Fail(kCloseProtocolError, InvalidArgument("websocket: continuation without a message"));
        msg.data += payload;
        break;
      case 0x1:
      case 0x2:
        if (in_message) return Fail(kCloseProtocolError, InvalidArgument("websocket: new message inside a message"));
        in_message = true;
        msg.binary = opcode == 0x2;
        msg.data = std::move(payload);
        break;
      case 0x8: {
        // A close without a payload is answered with, and reported as, a normal close.
        uint16_t code = kCloseNormal;
        if (payload.size() == 1) return Fail(kCloseProtocolError, InvalidArgument("websocket: close of 1 byte"));
        if (payload.size() >= 2) {
          // Big-endian: 0x03 0xE8 is 1000.
          code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
          bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
          if (!valid) return Fail(kCloseProtocolError, InvalidArgument("websocket: close code " + std::to_string(code)));
        }
        (void)Close(code);
        return base::Status(kWebSocketClosed, "websocket: closed by the peer with " + std::to_string(code));
      }
      case 0x9: {
        base::MutexLock l(write_mu_);
        // Once a close was sent no pong may follow, but reading goes on until the peer's close
        // comes.
        if (close_sent_) break;
        // WriteFrame takes write_mu_ itself.
        l.Unlock();
        UNICORV_RETURN_IF_ERROR(WriteFrame(0xA, payload));
        break;
      }
      case 0xA:
        break;  // a pong: the peer is there
      default:
        return Fail(kCloseProtocolError, InvalidArgument("websocket: unknown opcode " + std::to_string(opcode)));
    }
    // A ping between two fragments has its final bit set too; without the control test it would
    // end the message early.
    if (in_message && fin && !control) {
      // Checked on the joined message, as a character may be split across two fragments.
      if (!msg.binary && !base::strings::ValidUTF8(msg.data)) {
        return Fail(kCloseInvalidPayload, InvalidArgument("websocket: text message of " +
                                                          std::to_string(msg.data.size()) + " bytes is not UTF-8"));
      }
      WebSocketMessage whole = std::move(msg);
      // A moved-from message has no promised content, so it is reset before the next one.
      msg = {};
      in_message = false;
      return whole;
    }
  }
}

// Sends one final, unmasked frame, as a server must not mask. Messages are never fragmented here.
base::Status WebSocketConn::WriteFrame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  // The longest header is 2 bytes plus 8 of length.
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    // 300 bytes are sent as 126, 0x01, 0x2C.
    frame.push_back(126);
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(127);
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff));
  }
  frame.append(payload);
  // One lock covers the test, the mark and the write, so concurrent frames do not interleave and
  // none slips in behind a close.
  base::MutexLock l(write_mu_);
  if (close_sent_) return base::Status(kWebSocketClosed, "websocket: write after close");
  // Set before the write, so a close that fails to go out still ends writing.
  if (opcode == 0x8) close_sent_ = true;
  if (write_to_) return write_to_(std::move(frame));
  return conn_->Write(frame);
}

base::Status WebSocketConn::Ping(std::string_view payload) {
  // A control frame carries at most 125 bytes and cannot be fragmented.
  if (payload.size() > 125) return InvalidArgument("websocket: ping payload over 125 bytes");
  return WriteFrame(0x9, payload);
}

base::Status WebSocketConn::Close(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  // 123 bytes and the 2 of the code make the 125 allowed; a longer reason is cut.
  payload.append(reason.substr(0, 123));
  {
    base::MutexLock l(write_mu_);
    // Closing again is no error, so an answer to the peer's close does nothing when this side
    // closed first.
    if (close_sent_) return OkStatus();
  }
  return WriteFrame(0x8, payload);
}

}  // namespace unicorv::base::http
