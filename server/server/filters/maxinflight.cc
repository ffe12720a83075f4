#include "server/server/filters/maxinflight.h"

#include <atomic>
#include <memory>

#include "base/http/forward_writer.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "server/server/httplog/httplog.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;

class Pool {
 public:
  explicit Pool(int size) : free_(size) {}
  bool TryTake() {
    int n = free_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void Give() { free_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<int> free_;
};

// A seat taken, given back when the last holder lets go.
class Slot {
 public:
  explicit Slot(std::shared_ptr<Pool> p) : p_(std::move(p)) {}
  ~Slot() {
    if (p_) p_->Give();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::shared_ptr<Pool> p_;
};

bool IsNonMutating(const std::string& verb) { return verb == "get" || verb == "list" || verb == "watch"; }

void TooManyRequests(const http::ServerRequest& r, http::ResponseWriter& w) {
  httplog::RespLogger rl(r, w);
  auto res = http::PlainError(429, "Too many requests, please try again later.");
  res.set("Retry-After", "1");
  (void)rl.Send(std::move(res));
  rl.Log();
}

}  // namespace

void BadChain(const http::ServerRequest& r, http::ResponseWriter& w, std::string_view why) {
  base::LogError("{}", why);
  (void)w.Send(http::PlainError(500, "Internal Server Error: " + base::strings::Quote(std::string(r.msg.target()))));
}

http::Handler WithMaxInFlightLimit(http::Handler next, int non_mutating_limit, int mutating_limit,
                                   std::shared_ptr<endpoints::request::RequestContextMapper> contexts, LongRunningRequestCheck long_running) {
  if (non_mutating_limit == 0 && mutating_limit == 0) return next;
  std::shared_ptr<Pool> reads = non_mutating_limit != 0 ? std::make_shared<Pool>(non_mutating_limit) : nullptr;
  std::shared_ptr<Pool> writes = mutating_limit != 0 ? std::make_shared<Pool>(mutating_limit) : nullptr;
  return [next = std::move(next), reads, writes, contexts = std::move(contexts),
          long_running = std::move(long_running)](http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = contexts->Get(r);
    if (!ctx) return BadChain(r, w, "no context found for request, handler chain must be wrong");
    auto info = ctx->Info();
    if (!info) return BadChain(r, w, "no RequestInfo found in context, handler chain must be wrong");
    if (long_running && long_running(r, *info)) return next(r, w);
    const std::shared_ptr<Pool>& pool = IsNonMutating(info->Verb) ? reads : writes;
    if (pool == nullptr) return next(r, w);
    if (!pool->TryTake()) return TooManyRequests(r, w);
    // The seat is held until the answer is over: an answer made later
    // holds it after the handler returned.
    auto slot = std::make_shared<Slot>(pool);
    http::ForwardWriter fw(w);
    next(r, fw);
    if (fw.later()) fw.later()->OnEnd([slot = std::move(slot)] {});
  };
}

}  // namespace unicorv::server::server::filters
