/*
 * Caps the requests running at once by making each take a seat before the next handler runs. The
 * returned handler reads the request's context and info, lets long-running requests through, picks
 * a pool by verb and asks it for a seat in the user's name. The seat is an owned object, so its
 * lifetime is the time the request counts. The pools are the only state that concurrent requests
 * share.
 */
#include "server/server/filters/maxinflight.h"

#include <algorithm>
#include <memory>
#include <string>

#include "base/http/forward_writer.h"
#include "base/log.h"
#include "base/shares.h"
#include "base/strings/quote.h"
#include "server/authentication/user/privileged.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;

}  // namespace

// Integer division: a limit of 400 gives 50, while 5 gives 0, which the floor raises to 1 so that
// a small pool still admits everyone.
int InFlightPerUser(int limit) { return std::max(1, limit / 8); }

namespace {

// Seats of one kind shared out per user.
class Pool {
 public:
  explicit Pool(int size)
      : seats_(base::Shares::New(Bounds(size))) {}

  // A seat of `user`, or none.
  std::unique_ptr<base::Shares::Charge> Take(const authentication::user::Info* user) {
    // Without a user the owner keeps its defaults, so such requests share one unreserved share.
    base::ShareOwner owner;
    if (user != nullptr) {
      owner.name = user->GetName();
      owner.reserved = authentication::user::IsAdminOrComponent(*user);
    }
    auto seat = std::make_unique<base::Shares::Charge>(seats_, owner);
    if (seat->TryTake(1) != base::Shares::Met::kNone) return nullptr;
    return seat;
  }

 private:
  static base::ShareBounds Bounds(int size) {
    // A size of 400 gives 50 per user and 100 reserved; below 4 the reserve rounds down to 0.
    auto b = base::ShareBounds::Fair(static_cast<size_t>(size), static_cast<size_t>(InFlightPerUser(size)),
                                     static_cast<size_t>(size / 4));
    b.reserved_whole_only = true;
    return b;
  }

  const std::shared_ptr<base::Shares> seats_;
};

// The match is exact and any other verb, even "head", counts as a write.
bool IsNonMutating(const std::string& verb) { return verb == "get" || verb == "list" || verb == "watch"; }

// The response logger of the panic filter around it logs the refusal.
void TooManyRequests(http::ResponseWriter& w) {
  auto res = http::PlainError(429, "Too many requests, please try again later.");
  res.set("Retry-After", "1");
  (void)w.Send(std::move(res));
}

}  // namespace

void BadChain(const http::ServerRequest& r, http::ResponseWriter& w, std::string_view why) {
  base::LogError("{}", why);
  (void)w.Send(http::PlainError(500, "Internal Server Error: " + base::strings::Quote(std::string(r.msg.target()))));
}

http::Handler WithMaxInFlightLimit(http::Handler next, int non_mutating_limit, int mutating_limit,
                                   std::shared_ptr<endpoints::request::RequestContextMapper> contexts, LongRunningRequestCheck long_running) {
  if (non_mutating_limit <= 0 && mutating_limit <= 0) return next;
  // A null pool means unlimited, which the handler tests before taking a seat.
  std::shared_ptr<Pool> reads = non_mutating_limit > 0 ? std::make_shared<Pool>(non_mutating_limit) : nullptr;
  std::shared_ptr<Pool> writes = mutating_limit > 0 ? std::make_shared<Pool>(mutating_limit) : nullptr;
  return [next = std::move(next), reads, writes, contexts = std::move(contexts),
          long_running = std::move(long_running)](http::ServerRequest& r, http::ResponseWriter& w) {
    auto ctx = contexts->Get(r);
    if (!ctx) return BadChain(r, w, "no context found for request, handler chain must be wrong");
    auto info = ctx->Info();
    if (!info) return BadChain(r, w, "no RequestInfo found in context, handler chain must be wrong");
    // Comes before the pool is chosen, so a watch accepted here takes no read seat.
    if (long_running && long_running(r, *info)) return next(r, w);
    const std::shared_ptr<Pool>& pool = IsNonMutating(info->Verb) ? reads : writes;
    if (pool == nullptr) return next(r, w);
    std::shared_ptr<base::Shares::Charge> slot = pool->Take(ctx->User().get());
    if (!slot) return TooManyRequests(w);
    // The seat is held until the answer is over: an answer made later
    // holds it after the handler returned.
    http::ForwardWriter fw(w);
    next(r, fw);
    // Moving the seat into the callback keeps it past this return; otherwise it ends with `slot`,
    // also when `next` throws.
    if (fw.later()) fw.later()->OnEnd([slot = std::move(slot)] {});
  };
}

}  // namespace unicorv::server::server::filters
