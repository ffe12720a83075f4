#include "server/server/filters/answer_owner.h"

#include <string>
#include <utility>

#include "base/http/answer_budget.h"
#include "base/http/answer_later.h"
#include "base/http/forward_writer.h"
#include "base/mutex.h"
#include "base/shares.h"
#include "server/authentication/user/privileged.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::server::filters {

namespace {

namespace request = endpoints::request;
using HandlerPtr = std::shared_ptr<const base::http::Handler>;

// The list turn the request this thread runs holds (LetListTurnGo).
thread_local base::Shares::Charge* current_turn = nullptr;

struct TurnScope {
  explicit TurnScope(base::Shares::Charge* c) : outer(std::exchange(current_turn, c)) {}
  ~TurnScope() { current_turn = outer; }
  base::Shares::Charge* const outer;
};

// A request whose body may still come after its header: its copy would
// lack it, so it cannot go on later.
bool BodyMayFollow(const base::http::ServerRequest& r) {
  if (r.msg.chunked()) return true;
  auto it = r.msg.find(base::http::bh::field::content_length);
  return it != r.msg.end() && r.msg.body().empty() && it->value() != "0";
}

// A request waiting for room in a pool (its user's list turns, its part of
// the answer budget) holding no thread: its answer is made later. Once a
// take of one fits, the rest of the chain runs on a copy of the request on
// a handler thread; at the wait's end the request is refused.
class RoomWait : public std::enable_shared_from_this<RoomWait> {
 public:
  struct Args {
    std::shared_ptr<base::Shares> pool;
    base::ShareOwner owner;
    // Hold the take while the answer is made (a turn: until the rest of
    // the chain returns, or the answer's end when that left it for later
    // once more); else it was only a look for room, given back at once
    // (the answer budget counts the answer's own bytes as they are sent).
    bool keep = false;
    // The refusal at the wait's end.
    base::http::Response (*refusal)() = &base::http::BudgetFull;
    HandlerPtr then;
    std::shared_ptr<request::RequestContextMapper> contexts;
    base::clock::Clock* clock = nullptr;
  };

  // False when the answer cannot be made later (it is answered on this
  // thread then).
  static bool Start(Args a, const base::http::ServerRequest& r, base::http::ResponseWriter& w,
                    request::Context ctx) {
    if (BodyMayFollow(r)) return false;
    auto later = base::http::AnswerLater(w);
    if (!later) return false;
    auto self = std::shared_ptr<RoomWait>(new RoomWait(std::move(a), std::move(later), r, std::move(ctx)));
    // The answer's end lets the wait, its take and its timer go. The timer
    // goes first: its function may be running, and holds the wait then.
    struct Held {
      std::shared_ptr<RoomWait> wait;
      std::unique_ptr<base::clock::Timer> timer;
    };
    auto held = std::make_shared<Held>();
    held->wait = self;
    held->timer = self->a_.clock->AfterFunc(base::http::kAnswerBudgetWait, [weak = std::weak_ptr<RoomWait>(self)] {
      if (auto s = weak.lock()) s->later_->Post([s] { s->TimeUp(); });
    });
    self->later_->OnEnd([held] {});
    self->Await();
    return true;
  }

 private:
  RoomWait(Args a, std::shared_ptr<base::http::LaterAnswer> later, const base::http::ServerRequest& r,
           request::Context ctx)
      : a_(std::move(a)), later_(std::move(later)), copy_(r), ctx_(std::move(ctx)), charge_(a_.pool, a_.owner) {}

  void Await() {
    charge_.WhenFits(1, weak_from_this(), [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->Woken();
    });
  }

  // From whichever thread gave room back: takes it and posts the rest.
  void Woken() {
    enum { kRun, kAgain, kPass } next;
    {
      base::MutexLock l(mu_);
      if (over_) {
        next = kPass;
      } else if (charge_.TryTake(1) == base::Shares::Met::kNone) {
        over_ = true;
        next = kRun;
      } else {
        next = kAgain;  // another took it first
      }
    }
    if (next == kPass) return charge_.PassRoom();
    if (next == kAgain) return Await();
    if (!a_.keep) charge_.Give(1);  // wakes the next waiter
    later_->Post([s = shared_from_this()] { s->Run(); });
  }

  void TimeUp() {
    {
      base::MutexLock l(mu_);
      if (over_) return;
      over_ = true;
    }
    (void)later_->Send(a_.refusal());
  }

  void Run() {
    base::http::LaterWriter lw(later_);
    {
      TurnScope turn(a_.keep ? &charge_ : nullptr);
      request::ServeCopy(*a_.contexts, copy_, ctx_, *a_.then, lw);
    }
    lw.Flush();
    if (!lw.Answered()) (void)later_->Send(base::http::PlainError(500, "500 Internal Server Error"));
    // A list made here gives its turn back as one made on its own thread
    // does; one left for later once more (waiting for the cache) keeps it
    // until its answer is over.
    if (lw.Started()) charge_.Give(charge_.held());
  }

  const Args a_;
  const std::shared_ptr<base::http::LaterAnswer> later_;
  base::http::ServerRequest copy_;
  const request::Context ctx_;
  base::Mutex mu_;
  bool over_ GUARDED_BY(mu_) = false;  // the wait ended: ran, or refused
  // Its takes and gives under mu_; WhenFits and PassRoom read only what
  // never changes.
  base::Shares::Charge charge_;
};

}  // namespace

void LetListTurnGo() {
  if (current_turn) current_turn->Give(current_turn->held());
}

base::http::Response TooManyListsAtOnce() {
  base::http::Response res = base::http::PlainError(
      429, "429 Too Many Requests: too many lists of this user are being made at once, retry later");
  res.set(base::http::bh::field::retry_after, "1");
  return res;
}

base::http::Handler WithAnswerOwner(base::http::Handler next,
                                    std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                    int lists_per_user, base::clock::Clock& clock,
                                    LongRunningRequestCheck long_running) {
  // The lists of each user being made now.
  auto turns = lists_per_user > 0 ? base::Shares::New({.per_owner = static_cast<size_t>(lists_per_user)}) : nullptr;
  auto rest = std::make_shared<const base::http::Handler>(std::move(next));
  // A list takes its user's turn; without one free it waits for one.
  auto turned = std::make_shared<const base::http::Handler>(
      [rest, contexts, turns, clock = &clock](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
        auto ctx = contexts->Get(r);
        auto info = ctx ? ctx->Info() : nullptr;
        if (!turns || !info || info->Verb != "list") return (*rest)(r, w);
        const base::ShareOwner owner{ctx->User() ? ctx->User()->GetName() : ""};
        auto turn = std::make_shared<base::Shares::Charge>(turns, owner);
        if (turn->TryTake(1) != base::Shares::Met::kNone) {
          if (RoomWait::Start({turns, owner, /*keep=*/true, &TooManyListsAtOnce, rest, contexts, clock}, r, w, *ctx)) {
            return;
          }
          if (!turn->Take(1, std::chrono::duration_cast<std::chrono::milliseconds>(base::http::kAnswerBudgetWait))) {
            (void)w.Send(TooManyListsAtOnce());
            return;
          }
        }
        // A list answered later (one waiting for the cache) keeps its turn
        // until its answer is over.
        base::http::ForwardWriter fw(w);
        {
          TurnScope scope(turn.get());
          (*rest)(r, fw);
        }
        if (fw.later()) fw.later()->OnEnd([turn = std::move(turn)] {});
      });
  return [turned, contexts, clock = &clock, long_running = std::move(long_running)](base::http::ServerRequest& r,
                                                                                     base::http::ResponseWriter& w) {
    auto ctx = contexts->Get(r);
    if (ctx && ctx->User()) {
      const base::ShareOwner owner{ctx->User()->GetName(), authentication::user::IsAdminOrComponent(*ctx->User())};
      base::http::SetAnswerOwner(r, owner);
      // With the user's share full the answer could only wait, holding its
      // bytes: it is not made until there is room. A streamed answer cannot
      // be made later (its writer there keeps it whole until its end).
      auto budget = base::http::WaitingAnswerBudget(r);
      auto streams = [&] { return long_running && ctx->Info() && long_running(r, *ctx->Info()); };
      if (budget && !budget->AwaitRoom(owner, std::chrono::milliseconds(0)) && !streams() &&
          RoomWait::Start({budget, owner, /*keep=*/false, &base::http::BudgetFull, turned, contexts, clock}, r, w,
                          *ctx)) {
        return;
      }
    }
    if (!base::http::AwaitAnswerRoom(r)) {
      (void)w.Send(base::http::BudgetFull());
      return;
    }
    (*turned)(r, w);
  };
}

}  // namespace unicorv::server::server::filters
