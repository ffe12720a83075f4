#include "server/server/filters/longrunning_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/http/answer_later.h"
#include "base/http/detach.h"
#include "base/http/ready.h"
#include "base/shares.h"
#include "base/strings/quote.h"
#include "server/authentication/user/privileged.h"
#include "server/server/filters/maxinflight.h"
#include "server/server/httplog/httplog.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;

// Users together hold at most this many times one user's limit, a quarter
// of it kept for the cluster's components: a few users cannot fill what
// the streams of everyone else need (a stream holds no thread, but its
// connections, the node agent's among them, and its buffers).
constexpr size_t kUsersTogether = 8;

base::ShareBounds Bounds(int limit) {
  const size_t per = static_cast<size_t>(limit), total = per * kUsersTogether;
  auto b = base::ShareBounds::Fair(total, per, total / 4);
  b.reserved_whole_only = true;
  return b;
}

// A place of `owner`'s, given back when the last reference goes; null (and
// which bound refused it) when there is none.
std::shared_ptr<void> TryTake(const std::shared_ptr<base::Shares>& held, const base::ShareOwner& owner,
                              base::Shares::Met& met) {
  auto slot = std::make_shared<base::Shares::Charge>(held, owner);
  met = slot->TryTake(1);
  if (met != base::Shares::Met::kNone) return nullptr;
  return slot;
}

// A connection taken over by the request keeps its slot until it is dropped.
class HeldConn : public http::HijackedConn {
 public:
  HeldConn(std::unique_ptr<http::HijackedConn> c, std::shared_ptr<void> slot)
      : c_(std::move(c)), slot_(std::move(slot)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  base::Status Write(std::string_view data) override { return c_->Write(data); }
  void SetReadTimeout(std::chrono::milliseconds d) override { c_->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::milliseconds d) override { c_->SetWriteTimeout(d); }
  void Close() override { c_->Close(); }
  void CloseWrite() override { c_->CloseWrite(); }
  const http::ConnInfo& Info() const override { return c_->Info(); }

 protected:
  std::unique_ptr<http::HijackedConn> c_;

 private:
  std::shared_ptr<void> slot_;
};

// One that its loop drives stays so, so what only waits on its peer (a
// watch, a proxied stream) holds no thread for its holder either.
class HeldReadyConn final : public HeldConn, public http::ReadyConn {
 public:
  HeldReadyConn(std::unique_ptr<http::HijackedConn> c, std::shared_ptr<void> slot)
      : HeldConn(std::move(c), std::move(slot)), r_(*http::AsReady(*c_)) {}
  base::Result<size_t> TryRead(char* buf, size_t n) override { return r_.TryRead(buf, n); }
  base::Result<size_t> TryWrite(std::string_view data) override { return r_.TryWrite(data); }
  void WhenReadable(std::function<void()> f) override { r_.WhenReadable(std::move(f)); }
  void WhenWritable(std::function<void()> f) override { r_.WhenWritable(std::move(f)); }
  void Post(std::function<void()> f) override { r_.Post(std::move(f)); }
  bool OnLoop() const override { return r_.OnLoop(); }

 private:
  http::ReadyConn& r_;
};

std::unique_ptr<http::HijackedConn> Held(std::unique_ptr<http::HijackedConn> c, std::shared_ptr<void> slot) {
  if (http::AsReady(*c)) return std::make_unique<HeldReadyConn>(std::move(c), std::move(slot));
  return std::make_unique<HeldConn>(std::move(c), std::move(slot));
}

// Hands the slot on to whatever outlives the handler: a taken-over
// connection, or a detached stream until it ends.
class SlotWriter final : public http::ResponseWriter, public http::DetachForwarder {
 public:
  http::Detachable* AsDetachable() override { return this; }
  SlotWriter(http::ResponseWriter& w, std::shared_ptr<void> slot) : DetachForwarder(w), w_(w), slot_(std::move(slot)) {}
  ~SlotWriter() override {
    if (later()) {
      later()->OnEnd([slot = std::move(slot_)] {});
    } else if (detached()) {
      detached()->OnEnd([slot = std::move(slot_)] {});
    }
  }
  base::Status Send(http::Response res) override { return w_.Send(std::move(res)); }
  base::Status StartStream(int status, http::bh::fields headers) override {
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override { return w_.WriteChunk(data); }
  bool Started() const override { return w_.Started(); }
  base::Result<std::unique_ptr<http::HijackedConn>> Hijack() override {
    auto c = w_.Hijack();
    if (!c.ok()) return c;
    return Held(std::move(*c), slot_);
  }

 private:
  http::ResponseWriter& w_;
  std::shared_ptr<void> slot_;
};

// The cluster's administrators, the server's own loopback client among them:
// the process's own components hold their watches under that identity.
bool IsMaster(const authentication::user::Info& u) {
  const auto& groups = u.GetGroups();
  return std::find(groups.begin(), groups.end(), "system:masters") != groups.end();
}

void TooMany(const http::ServerRequest& r, http::ResponseWriter& w, const std::string& user, int limit,
             base::Shares::Met met) {
  auto res = http::PlainError(
      429, met == base::Shares::Met::kOwner
               ? fmt::format("Too many long-running requests (watches, logs, exec, attach, port-forward, proxy) for "
                             "user {}: at most {} at once, please try again later.",
                             base::strings::Quote(user), limit)
               : std::string("Too many long-running requests (watches, logs, exec, attach, port-forward, proxy) "
                             "on the server, please try again later."));
  res.set("Retry-After", "1");
  // Inside the server's chain the writer is the panic filter's logger,
  // which writes the request line; a second logger on it ends the process.
  if (dynamic_cast<httplog::RespLogger*>(&w)) {
    (void)w.Send(std::move(res));
    return;
  }
  httplog::RespLogger rl(r, w);
  (void)rl.Send(std::move(res));
  rl.Log();
}

}  // namespace

http::Handler WithLongRunningLimitPerUser(http::Handler next, int limit,
                                          std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                          LongRunningRequestCheck long_running) {
  if (limit <= 0 || !long_running) return next;
  auto held = base::Shares::New(Bounds(limit));
  return [next = std::move(next), limit, held, contexts = std::move(contexts),
          long_running = std::move(long_running)](http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = contexts->Get(r);
    if (!ctx) return BadChain(r, w, "no context found for request, handler chain must be wrong");
    auto info = ctx->Info();
    if (!info) return BadChain(r, w, "no RequestInfo found in context, handler chain must be wrong");
    if (!long_running(r, *info)) return next(r, w);
    if (ctx->User() && IsMaster(*ctx->User())) return next(r, w);
    base::ShareOwner owner;
    if (const auto& u = ctx->User()) {
      owner.name = u->GetName();
      owner.reserved = authentication::user::IsAdminOrComponent(*u);
    }
    base::Shares::Met met = base::Shares::Met::kNone;
    auto slot = TryTake(held, owner, met);
    if (!slot) return TooMany(r, w, owner.name, limit, met);
    SlotWriter held(w, std::move(slot));
    next(r, held);
  };
}

}  // namespace unicorv::server::server::filters
