// Copies one byte stream to a WebSocket client, a message per read (at most
// 2048 bytes), raw or in base64; what the client sends is dropped. A source
// read without waiting (base/http/ready_body.h) is relayed from the
// connections' loops instead, so a long copy (a followed log) holds no
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "base/http/answer_budget.h"
#include "base/http/answer_later.h"
#include "base/http/http.h"
#include "base/http/ready_body.h"
#include "base/http/websocket.h"
#include "base/status.h"
#include "machinery/util/framer/io.h"
#include "server/util/wsstream/conn.h"

namespace unicorv::server::util::wsstream {

inline constexpr std::string_view kBinaryWebSocketProtocol = "binary.cvz.internal";
inline constexpr std::string_view kBase64BinaryWebSocketProtocol = "base64.binary.cvz.internal";

struct ReaderProtocolConfig {
  bool binary = true;  // binary messages; false: base64 text messages
};

class Reader {
 public:
  // `ping`: send one empty message before the data.
  Reader(framer::Reader& r, bool ping, std::map<std::string, ReaderProtocolConfig> protocols,
         OriginPolicy origins = {});

  // Zero or less: none. Traffic either way keeps the connection.
  void SetIdleTimeout(std::chrono::milliseconds d) { idle_ = d; }
  // Upgrades `req` (answering it when that fails) and copies the stream
  // until its end (OK), a read error or a failed send (returned), or the
  // client going away.
  base::Status Copy(base::http::ResponseWriter& w, base::http::ServerRequest& req);
  // As Copy, for `body` in place of the reader: returns once the copy
  // began (a refused upgrade answered and returned); `done` runs once, on
  // a connection's loop, with what Copy would have returned. Nothing more
  // is read while 256 KiB wait unsent, or while what waits is over its
  // user's share of the server's answer budget (where it counts), so a slow
  // client holds the source back; a client gone (or `req.gone`) closes
  // `body`. The idle time-out is Copy's alone.
  base::Status Relay(std::unique_ptr<base::http::ReadyBody> body, base::http::ResponseWriter& w,
                     base::http::ServerRequest& req, std::function<void(base::Status)> done = {});
  // As Relay, for an answer made later (`later`, `req` a copy of its
  // request's head): a refused upgrade is answered through `later`, else
  // its connection is taken over and `body` relayed, with no thread
  // waiting meanwhile. `charge` is ChargeFor of the request, taken during
  // its handler call. `done` runs once with what Relay would have returned
  // or, after the upgrade, what Copy would have. From any thread, a loop's
  // included; the Reader may go once it returns.
  void RelayLater(std::unique_ptr<base::http::ReadyBody> body, std::shared_ptr<base::http::LaterAnswer> later,
                  const base::http::ServerRequest& req, base::http::AnswerBudget::Charge charge,
                  std::function<void(base::Status)> done);
  const std::string& selected_protocol() const { return selected_; }

 private:
  base::Result<std::unique_ptr<base::http::WebSocketConn>> Upgrade(base::http::ResponseWriter& w,
                                                                   base::http::ServerRequest& req);

  framer::Reader& r_;
  const bool ping_;
  const std::map<std::string, ReaderProtocolConfig> protocols_;
  const OriginPolicy origins_;
  std::chrono::milliseconds idle_{0};
  std::string selected_;
};

}  // namespace unicorv::server::util::wsstream
