#include "hoard/hoardserver/proposer.h"

#include <utility>

#include "hoard/auth/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/hoardserver/clock_deadline.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/raft/errors.h"

namespace unicorv::hoard::hoardserver {

using pkg::wait::ShardedTimerQueue;

namespace {

constexpr uint64_t kMaxGapBetweenApplyAndCommitIndex = 5000;
using api::v3rpc::rpctypes::kMaxRequestBytes;

bool IsStale(const base::Result<ApplyResult>& r) {
  return r.ok() ? base::Is(r->err, auth::kErrAuthStaleRevision) : base::Is(r.status(), auth::kErrAuthStaleRevision);
}

}  // namespace

Proposer::Proposer(Deps d)
    : cfg_(*d.cfg),
      clock_(*d.clock),
      sh_(*d.shared),
      node_(d.node),
      disk_(d.disk),
      auth_(d.auth),
      req_id_gen_(d.ids),
      gate_(*d.gate),
      done_(std::move(d.done)),
      timed_out_(std::move(d.timed_out)),
      timers_(clock_) {}

// Ends a request from a stop callback, if it is still there. A type of its
// own rather than a std::function: the two callbacks of every request cost
// no allocation each.
struct Proposer::Interrupter {
  std::weak_ptr<Pending> w;
  void operator()() const;
};

// Whichever ends the request first wins: the awaited result, the deadline,
// the caller's cancellation or the server's stop; the rest find it ended.
// Registered itself (as a receiver) when its answer is made on a loop of the
// caller's: the apply worker hands the value straight to it.
struct Proposer::Pending : pkg::wait::List<Applied>::Receiver, std::enable_shared_from_this<Pending> {
  Pending(Proposer* s, const ServerMetrics* m, Completion<Applied> done)
      : s(s), m(m), done(std::move(done)) {}

  // REQUIRES: answer_on set.
  void Receive(std::optional<Applied> v) override { DeliverOn(shared_from_this(), *answer_on, std::move(v)); }

  // False when something else ended the request first. The time-out is
  // let go here, or handed to `*keep_timer` to let go later.
  bool Claim(ShardedTimerQueue::Handle* keep_timer = nullptr) {
    ShardedTimerQueue::Handle t;
    {
      base::MutexLock lock(mu);
      if (ended) return false;
      ended = true;
      t = std::exchange(timer, 0);
    }
    if (keep_timer) {
      *keep_timer = t;
    } else if (t != 0) {
      s->timers_.Cancel(t);
    }
    return true;
  }
  bool Ended() {
    base::MutexLock lock(mu);
    return ended;
  }
  // REQUIRES: Claim() answered true.
  void Finish(base::Result<Applied> r) {
    if (m) m->proposals_pending->Dec();
    auto d = std::move(done);
    done = nullptr;
    d(std::move(r));
  }
  void Deliver(const std::optional<Applied>& v) {
    if (Claim()) FinishWith(v);
  }
  // Deliver, with the answer made on `on`: claimed here, so nothing else
  // ends the request meanwhile. Once the hand-over is closed, as Deliver.
  static void DeliverOn(const std::shared_ptr<Pending>& p, base::Executor& on, std::optional<Applied> v) {
    const std::shared_ptr<Handed>& h = p->s->handed_;
    {
      base::MutexLock lock(h->mu);
      if (h->closed) {
        lock.Unlock();
        return p->Deliver(v);
      }
      ++h->out;
    }
    ShardedTimerQueue::Handle t = 0;
    if (!p->Claim(&t)) return Handed::End(*h, false);
    on.Post([p, v = std::move(v), t, h] {
      bool run;
      {
        base::MutexLock lock(h->mu);
        // Not past the teardown's wait, after which the server may be gone.
        run = !h->closed;
        if (run) ++h->running;
      }
      if (run) {
        if (t != 0) p->s->timers_.Cancel(t);
        p->FinishWith(v);
      } else if (p->m) {
        p->m->proposals_pending->Dec();  // the metrics outlive every server
      }
      Handed::End(*h, run);
    });
  }
  // REQUIRES: Claim() answered true.
  void FinishWith(const std::optional<Applied>& v) {
    if (!v) return Finish(ErrServerStopped());
    // A proposal the node refused is delivered as its error.
    if (const auto* err = std::get_if<base::Status>(&*v)) return Finish(*err);
    Finish(*v);
  }
  void Interrupt(bool timed_out) {
    if (!Claim()) return;
    if (abandon) abandon();
    if (!timed_out && s->done_.stop_requested()) return Finish(ErrServerStopped());
    if (m) m->proposals_failed_total->Inc();
    if (!timed_out) return Finish(ErrRequestCancelled());
    Finish(s->timed_out_ && start != base::clock::Time{} ? s->timed_out_(start) : ErrRequestTimedOut());
  }

  Proposer* const s;
  const ServerMetrics* const m;  // proposals: counted as pending, failed
  std::shared_ptr<base::Executor> answer_on;  // where the answer is made; none: where it ends
  Completion<Applied> done;
  std::function<void()> abandon;  // forgets the registration; may be empty
  base::clock::Time start;        // when a proposal was made; none for a signal
  base::Mutex mu;
  bool ended GUARDED_BY(mu) = false;
  ShardedTimerQueue::Handle timer GUARDED_BY(mu) = 0;
  // Last, so they are removed before the rest goes; a callback running on
  // another thread holds a reference of its own.
  std::optional<std::stop_callback<Interrupter>> on_stop, on_cancel;
};

void Proposer::Handed::End(Handed& h, bool ran) {
  base::MutexLock lock(h.mu);
  --h.out;
  if (ran) --h.running;
  h.cv.NotifyAll();
}

Proposer::~Proposer() { CloseHandedAnswers(); }

void Proposer::CloseHandedAnswers() {
  Handed& h = *handed_;
  base::MutexLock lock(h.mu);
  if (h.closed) return;
  (void)h.cv.WaitFor(lock, std::chrono::seconds(1), [&]() REQUIRES(h.mu) { return h.out == 0; });
  h.closed = true;
  // A running one only finishes its answer, which never blocks.
  h.cv.Wait(lock, [&]() REQUIRES(h.mu) { return h.running == 0; });
}

void Proposer::Interrupter::operator()() const {
  if (auto p = w.lock()) p->Interrupt(false);
}

void Proposer::Guard(const std::shared_ptr<Pending>& p, const Context& ctx,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::weak_ptr<Pending> w = p;
  p->on_stop.emplace(done_, Interrupter{w});
  p->on_cancel.emplace(ctx.token(), Interrupter{w});
  if (ctx.deadline() && (!deadline || *ctx.deadline() < *deadline)) deadline = ctx.deadline();
  if (!deadline) return;
  // The time-out runs on the server's clock: the same time from now there.
  deadline = OnClock(clock_, *deadline);
  base::MutexLock lock(p->mu);
  if (p->ended) return;
  p->timer = timers_.At(*deadline, [w] {
    if (auto p = w.lock()) p->Interrupt(true);
  });
}

void Proposer::ProcessOnceAsync(const Context& ctx, std::shared_ptr<pb::InternalRaftRequest> r,
                                Completion<ApplyResult> done) {
  base::Gate::Pass pass = gate_.Enter();
  if (!pass) return done(ErrServerStopped());
  if (sh_.committed_index.load() > sh_.applied_index.load() + kMaxGapBetweenApplyAndCommitIndex) {
    return done(ErrTooManyRequests());
  }
  auto ai = auth_->AuthInfoFromCtx(ctx.auth_token, ctx.deadline(), ctx.token(), ctx.owner);
  if (!ai.ok()) return done(ai.status());
  auto* h = r->mutable_header();
  h->set_id(req_id_gen_->Next());
  h->clear_username();
  h->clear_auth_revision();
  if (ctx.as_server) {
    h->set_username(std::string(auth::kRootUser));
    h->set_auth_revision(auth_->Revision());
  } else if (*ai) {
    h->set_username((*ai)->username);
    h->set_auth_revision((*ai)->revision);
  }
  std::string data = r->SerializeAsString();
  if (data.size() > kMaxRequestBytes) return done(ErrRequestTooLarge());
  uint64_t id = r->id() != 0 ? r->id() : r->header().id();
  ProposeAndAwait(ctx, id, std::move(data), [done = std::move(done)](base::Result<Applied> res) {
    if (!res.ok()) return done(res.status());
    if (auto* ar = std::get_if<ApplyResult>(&*res)) return done(std::move(*ar));
    done(base::Internal("hoardserver: a version-2 answer for a version-3 request"));
  });
}

void Proposer::ProposeAndAwait(const Context& ctx, uint64_t id, std::string data, Completion<Applied> done) {
  // The pass covers the hand-over, not the wait: a waiting request ends
  // when the teardown stops the server.
  base::Gate::Pass pass = gate_.Enter();
  if (!pass) return done(ErrServerStopped());
  // A read-only store refuses writes with its fault.
  if (sh_.Faulted()) return done(sh_.StorageFault());
  if (base::Status room = disk_->Check(); !room.ok()) return done(room);
  const ServerMetrics& sm = Metrics();
  sm.proposals_pending->Inc();
  auto p = std::make_shared<Pending>(this, &sm, std::move(done));
  p->abandon = [this, id] { sh_.w.Trigger(id, std::nullopt); };
  p->start = clock_.Now();
  p->answer_on = ctx.answer_on;
  // Registered before the guard, whose end forgets the registration.
  std::shared_ptr<pkg::wait::Notifier<Applied>> n;
  if (ctx.answer_on) {
    sh_.w.RegisterQuick(id, p);
  } else {
    n = sh_.w.Register(id);
  }
  auto deadline = std::chrono::steady_clock::now() + cfg_.ReqTimeout();
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();
  Guard(p, ctx, deadline);
  if (n) n->Subscribe([p](const std::optional<Applied>& v) { p->Deliver(v); });
  if (p->Ended()) return;
  // A fault that came after the check above may have missed this waiter.
  if (sh_.Faulted()) return sh_.w.Trigger(id, Applied(sh_.StorageFault()));
  // The answer is the applied result; a refused proposal reaches it as its
  // error. A proposal that is taken but never commits ends at the deadline,
  // as do the context's own errors.
  node_->ProposeAsync(Context::WithDeadline(deadline, ctx.token()), std::move(data),
                      [this, id](const base::Status& st) {
                        if (st.ok() || st.code() == base::Code::kCancelled ||
                            st.code() == base::Code::kDeadlineExceeded) {
                          return;
                        }
                        sh_.w.Trigger(id, Applied(base::Is(st, raft::kErrNodeStopped) ? ErrServerStopped() : st));
                      });
}

void Proposer::ProcessAsync(const Context& ctx, std::shared_ptr<pb::InternalRaftRequest> r,
                            Completion<ApplyResult> done) {
  // An entry refused for a stale auth revision changed nothing: propose it
  // again with the caller's current auth information.
  ProcessOnceAsync(ctx, r, [this, ctx, r, done = std::move(done)](base::Result<ApplyResult> res) mutable {
    if (!IsStale(res)) return done(std::move(res));
    ProcessAsync(ctx, std::move(r), std::move(done));
  });
}

base::Result<ApplyResult> Proposer::ProcessOnce(const Context& ctx, pb::InternalRaftRequest r) {
  auto req = std::make_shared<pb::InternalRaftRequest>(std::move(r));
  return internal::Await<base::Result<ApplyResult>>([&](Completion<ApplyResult> done) {
    ProcessOnceAsync(ctx, std::move(req), std::move(done));
  });
}

base::Result<ApplyResult> Proposer::Process(const Context& ctx, pb::InternalRaftRequest r) {
  auto req = std::make_shared<pb::InternalRaftRequest>(std::move(r));
  return internal::Await<base::Result<ApplyResult>>([&](Completion<ApplyResult> done) {
    ProcessAsync(ctx, std::move(req), std::move(done));
  });
}

void Proposer::AwaitSignal(const Context& ctx, pkg::wait::Notifier<>& signal, const base::Status* err,
                           std::function<void(base::Status)> done) {
  // A signal's answer is only ever its error (OK when reached).
  auto p = std::make_shared<Pending>(this, nullptr, [done = std::move(done)](base::Result<Applied> r) {
    if (!r.ok()) return done(r.status());
    const auto* st = std::get_if<base::Status>(&*r);
    done(st ? *st : base::Internal("hoardserver: a signal answered with a result"));
  });
  Guard(p, ctx, std::nullopt);
  // No reference to the signal's owner here: it would keep it (and its
  // subscribers) alive for good should it never deliver.
  signal.Subscribe([p, err](const std::optional<std::monostate>&) {
    if (p->Claim()) p->Finish(Applied(*err));
  });
}

}  // namespace unicorv::hoard::hoardserver
