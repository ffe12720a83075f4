#include "server/util/wsstream/stream.h"

#include <optional>
#include <thread>

#include "base/http/answer_budget.h"
#include "base/http/ready.h"
#include "base/http/websocket_loop.h"
#include "machinery/reflect/json.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::server::util::wsstream {

namespace http = base::http;

namespace {
constexpr size_t kChunk = 2048;
// What the source has at once is taken in one turn up to this much.
constexpr size_t kGather = 32 << 10;

// The copy of a source read without waiting to a WebSocket its
// connection's loop drives. Everything but Start runs on that loop; it
// keeps itself until its end.
class LoopRelay final : public std::enable_shared_from_this<LoopRelay> {
 public:
  LoopRelay(std::unique_ptr<http::ReadyBody> body, bool base64, bool ping, std::function<void(base::Status)> done)
      : body_(std::move(body)), base64_(base64), ping_(ping), done_(std::move(done)) {}

  // Never to start: the source closed, `done` left to the caller.
  void Abandon() { body_->Close(); }
  // False, `conn` left to the caller, when its connection has no loop.
  bool Start(std::unique_ptr<http::WebSocketConn>& conn, std::stop_token gone, http::AnswerBudget::Charge charge) {
    std::weak_ptr<LoopRelay> weak = weak_from_this();
    http::LoopWebSocket::Options o;
    // The queue went out, or the budget has room: each wait is told once.
    o.on_room = [weak] {
      auto self = weak.lock();
      if (!self || !self->held_back_) return;
      self->held_back_ = false;
      self->Step();
    };
    // The client's close or leaving ends the copy as its end would; a
    // client that took nothing for the write time-out fails it.
    o.on_end = [weak](base::Status why) {
      if (auto self = weak.lock()) {
        self->End(why.code() == base::Code::kDeadlineExceeded ? std::move(why) : base::OkStatus());
      }
    };
    self_ = shared_from_this();
    ws_ = http::LoopWebSocket::Start(conn, std::move(o), std::move(charge));
    if (!ws_) {
      self_.reset();
      return false;
    }
    on_gone_.emplace(std::move(gone), [ws = std::weak_ptr(ws_)] {
      if (auto w = ws.lock()) {
        w->Post([w] { w->Abort(base::Unavailable("websocket: the server let the connection go")); });
      }
    });
    ws_->Post([self = shared_from_this()] {
      if (self->ping_ && !self->Send("") && self->ws_->ended()) return;
      self->Step();
    });
    return true;
  }

 private:
  // One message; false when the queue is full or the connection ended.
  bool Send(std::string_view data) {
    return base64_ ? ws_->Write(false, machinery::reflect::Base64Encode(data)) : ws_->Write(true, data);
  }

  void Step() {
    for (;;) {
      if (over_) return;
      std::string got;
      base::Result<bool> more = true;
      while (got.size() < kGather) {
        more = body_->TryNext(got);
        if (!more.ok() || !*more) break;
      }
      bool room = true;
      for (size_t off = 0; off < got.size(); off += kChunk) {
        room = Send(std::string_view(got).substr(off, kChunk)) && room;
      }
      if (ws_->ended()) return;  // its end was told (on_end)
      const bool failed = !more.ok() && !base::Is(more.status(), http::kErrWouldBlock);
      if (failed || (more.ok() && !*more)) {
        // The source's end, or its failure, ends the copy with a close.
        ws_->Close(http::kCloseNormal);
        return End(failed ? more.status() : base::OkStatus());
      }
      if (!room) {
        held_back_ = true;  // on_room goes on
        return;
      }
      if (more.ok()) continue;
      body_->WhenReadable([self = shared_from_this()] {
        self->ws_->Post([self] { self->Step(); });
      });
      return;
    }
  }

  void End(base::Status why) {
    if (over_) return;
    over_ = true;
    body_->Close();
    if (done_) done_(std::move(why));
    self_.reset();
  }

  const std::unique_ptr<http::ReadyBody> body_;
  const bool base64_, ping_;
  const std::function<void(base::Status)> done_;
  std::shared_ptr<http::LoopWebSocket> ws_;
  std::shared_ptr<LoopRelay> self_;  // until the end
  bool over_ = false;
  bool held_back_ = false;  // a write found no room: on_room goes on
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;
};

// The stream to the client a message a read (at most kChunk bytes), after
// one empty message with `ping`: OK at the stream's end, else the read error
// or the failed send.
base::Status MessageCopy(framer::Reader& r, bool ping, const std::function<base::Status(std::string_view)>& send) {
  if (ping) UNICORV_RETURN_IF_ERROR(send(""));
  char buf[kChunk];
  for (;;) {
    framer::IoResult got = r.Read(buf);
    if (got.n > 0) UNICORV_RETURN_IF_ERROR(send(std::string_view(buf, got.n)));
    if (framer::IsEof(got.status)) return base::OkStatus();
    if (!got.status.ok()) return got.status;
  }
}

}  // namespace

Reader::Reader(framer::Reader& r, bool ping, std::map<std::string, ReaderProtocolConfig> protocols,
               OriginPolicy origins)
    : r_(r), ping_(ping), protocols_(std::move(protocols)), origins_(std::move(origins)) {}

base::Result<std::unique_ptr<http::WebSocketConn>> Reader::Upgrade(http::ResponseWriter& w,
                                                                  http::ServerRequest& req) {
  std::vector<std::string> allowed;
  for (const auto& [name, _] : protocols_) allowed.push_back(name);
  http::WebSocketOptions o;
  o.allowed_origins = origins_.allowed_origins;
  o.allow_missing_origin = origins_.allow_missing_origin;
  o.choose_protocol = [&](const std::vector<std::string>& offered) { return ChooseProtocol(offered, allowed); };
  UNICORV_ASSIGN_OR_RETURN(auto ws, http::UpgradeWebSocket(req, w, o));
  selected_ = ws->protocol();
  return ws;
}

base::Status Reader::Relay(std::unique_ptr<http::ReadyBody> body, http::ResponseWriter& w,
                           http::ServerRequest& req, std::function<void(base::Status)> done) {
  auto ws = Upgrade(w, req);
  if (!ws.ok()) {
    body->Close();
    return ws.status();
  }
  auto relay = std::make_shared<LoopRelay>(std::move(body), !protocols_.at(selected_).binary, ping_, std::move(done));
  // What waits unsent counts in the user's part of the answer budget, as a
  // relay over HTTP does.
  if (relay->Start(*ws, req.gone, http::ChargeFor(req))) return base::OkStatus();
  // Only a connection no loop drives gets here: nothing was sent on it.
  (*ws)->Abort();
  return base::Internal("websocket: the connection has no loop to relay from");
}

void Reader::RelayLater(std::unique_ptr<http::ReadyBody> body, std::shared_ptr<http::LaterAnswer> later,
                        const http::ServerRequest& req, http::AnswerBudget::Charge charge,
                        std::function<void(base::Status)> done) {
  std::vector<std::string> allowed;
  for (const auto& [name, _] : protocols_) allowed.push_back(name);
  http::WebSocketOptions o;
  o.allowed_origins = origins_.allowed_origins;
  o.allow_missing_origin = origins_.allow_missing_origin;
  o.choose_protocol = [allowed](const std::vector<std::string>& offered) { return ChooseProtocol(offered, allowed); };
  http::Response refusal;
  auto accept = http::CheckWebSocketUpgrade(req, o, &refusal);
  if (!accept.ok()) {
    body->Close();
    (void)later->Send(std::move(refusal));
    if (done) done(accept.status());
    return;
  }
  auto relay = std::make_shared<LoopRelay>(std::move(body), !protocols_.at(accept->protocol).binary, ping_, done);
  struct Taking {
    http::WebSocketAccept accept;
    http::WebSocketOptions o;
    http::AnswerBudget::Charge charge;
    std::stop_token gone;
  };
  auto t = std::make_shared<Taking>(Taking{std::move(*accept), std::move(o), std::move(charge), req.gone});
  later->Hijack([later, relay, t, done](base::Result<std::unique_ptr<http::HijackedConn>> conn) {
    if (!conn.ok()) {
      relay->Abandon();
      if (done) done(conn.status());
      return;
    }
    // The 101 is written as a handler writes it, off the loop.
    auto taken = std::make_shared<std::unique_ptr<http::HijackedConn>>(std::move(*conn));
    later->Post([relay, t, taken, done] {
      auto ws = http::AcceptWebSocket(std::move(*taken), std::move(t->accept), t->o);
      if (!ws.ok()) {
        relay->Abandon();
        if (done) done(ws.status());
        return;
      }
      if (relay->Start(*ws, t->gone, std::move(t->charge))) return;
      (*ws)->Abort();
      relay->Abandon();
      if (done) done(base::Internal("websocket: the connection has no loop to relay from"));
    });
  });
}

base::Status Reader::Copy(http::ResponseWriter& w, http::ServerRequest& req) {
  UNICORV_ASSIGN_OR_RETURN(auto ws, Upgrade(w, req));
  const bool base64 = !protocols_.at(selected_).binary;

  IdleWatch watch(*ws, idle_);
  // The client's messages are dropped; its leaving ends the copy, since the
  // next send then fails.
  std::thread ignorer([&] {
    machinery::util::runtime::HandleCrash([&] {
      for (;;) {
        if (!ws->Read().ok()) break;
        watch.Touch();
      }
    });
    ws->Abort();
  });
  auto send = [&](std::string_view data) {
    watch.Touch();
    return base64 ? ws->WriteText(machinery::reflect::Base64Encode(data)) : ws->WriteBinary(data);
  };
  base::Status result;
  machinery::util::runtime::RecoverFromPanic(&result, [&] { result = MessageCopy(r_, ping_, send); });
  (void)ws->Close(http::kCloseNormal);
  ws->Abort();
  ignorer.join();
  return result;
}

}  // namespace unicorv::server::util::wsstream
