#include "pkg/corvlet/server/portforward/portforward.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/clock/clock.h"
#include "base/clock/task_thread.h"
#include "base/http/loop_idle_watch.h"
#include "base/http/request_owner.h"
#include "base/http/websocket_loop.h"
#include "base/log.h"
#include "base/shares.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "base/worker_pool.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/json.h"
#include "machinery/util/httpstream/spdy/upgrade.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/server/portforward/loop_copy.h"
#include "pkg/corvlet/server/remotecommand/adapters.h"

namespace unicorv::pkg::corvlet::server::portforward {
namespace {

// What a client may send ahead: a 64 KiB window holds a forwarded stream
// to a small part of what loopback carries.
constexpr uint32_t kReceiveWindow = 1 << 20;

namespace httpstream = ::unicorv::machinery::util::httpstream;
namespace spdy = ::unicorv::machinery::util::httpstream::spdy;
namespace wsstream = ::unicorv::server::util::wsstream;
using base::strings::Quote;
using machinery::util::runtime::HandleError;
using remotecommand::ChannelIo;
using remotecommand::SpdyStreamIo;

// Streams waiting for the handler loop, at the least; more unhandled refuses
// the next (the SPDY layer's thread must not block).
constexpr size_t kMaxPendingStreams = 64;

// The parse error names the piece and why: digits too many for a port are
// out of range, anything else that is not digits bad syntax.
base::Result<uint16_t> ParsePort(std::string_view piece) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  bool digits = !piece.empty() && p == piece.data() + piece.size();
  if (!digits || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return base::InvalidArgument("parsing " + Quote(piece) + ": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range || v > 65535) {
    return base::InvalidArgument("parsing " + Quote(piece) + ": value out of range");
  }
  return static_cast<uint16_t>(v);
}

// One forwarded connection over SPDY: its data and error streams.
struct StreamPair {
  std::string request_id;
  base::Mutex mu;
  std::shared_ptr<httpstream::Stream> data GUARDED_BY(mu), error GUARDED_BY(mu);

  // Adds `s`; true when the pair became complete.
  base::Result<bool> Add(std::shared_ptr<httpstream::Stream> s, const std::string& type) {
    base::MutexLock l(mu);
    auto& slot = type == "data" ? data : error;
    if (slot) return base::FailedPrecondition(type + " stream already assigned");
    slot = std::move(s);
    return data && error;
  }
  void WriteError(const std::string& msg) {
    base::MutexLock l(mu);
    if (error) (void)error->Write(msg);
  }
};

constexpr size_t kSessionThreads = 8;

// Where a SPDY session on a loop pairs its streams and dials the pods'
// ports: a task a session at a time, only while there is work (a stream
// came, a pair's deadline passed, a copy ended, or the session ended).
base::WorkerPool& SessionPool() {
  static auto* pool =
      new base::WorkerPool({.name = "pf-session", .max_threads = kSessionThreads, .max_queue = 4096});
  return *pool;
}

// The pool's threads shared out by whom a session is for (FairPool): a
// user's tasks hold at most an eighth of them at once, a quarter is kept
// for administrators and the cluster's own components, and the rest leaves
// one for a user holding none. A dial waits on the pod (a port whose
// connections are never taken waits for the dial's time-out), so sessions
// whose pods keep their dials waiting hold back only their own user's
// others, never another user's port forward.
const std::shared_ptr<base::Shares>& SessionTurns() {
  static const auto* turns =
      new std::shared_ptr<base::Shares>(base::Shares::New(base::ShareBounds::FairPool(kSessionThreads)));
  return *turns;
}

// Once a place of `turn` comes free, `weak`'s TurnCame runs on the
// sessions' pool, given `token` (the wait it ends: one dropped at its
// deadline meanwhile passes the place on). The wake runs wherever the place
// came free, maybe under a lock, so it only posts; the pool's queue holds at
// most a task a session and its timer's, fewer than the agent's streams.
// While `token` lives the waiter stays queued; once it goes the pool skips it.
template <class Session>
void WakeOnPlace(base::Shares::Charge& turn, const std::shared_ptr<void>& token, const std::weak_ptr<Session>& weak) {
  std::weak_ptr<void> wait = token;
  turn.WhenFits(1, wait, [weak, wait] {
    if (!SessionPool().TrySubmitHolding([weak, wait] {
          if (auto self = weak.lock()) self->TurnCame(wait);
        })) {
      HandleError(base::ResourceExhausted("too many port forward sessions at work: a turn was lost"));
    }
  });
}

// Where a queued turn's deadline runs: a timer's callback runs under the
// clock's lock, and the pool's threads may all be taken by the dials the
// turn waits behind.
base::clock::TaskThread& DeadlineThread() {
  static auto* t = new base::clock::TaskThread();  // lives as long as the process
  return *t;
}

// A timer that runs `weak`'s TurnExpired on DeadlineThread `after` from now.
template <class Session>
std::unique_ptr<base::clock::Timer> ArmTurnDeadline(const DialTurnDeadline& d, std::chrono::nanoseconds after,
                                                    const std::weak_ptr<Session>& weak) {
  base::clock::Clock& clock = d.clock ? *d.clock : base::clock::RealClock::Get();
  return clock.AfterFunc(std::max(after, std::chrono::nanoseconds::zero()), [weak] {
    DeadlineThread().Post([weak] {
      if (auto self = weak.lock()) self->TurnExpired();
    });
  });
}

base::clock::SteadyTime SteadyNow(const DialTurnDeadline& d) {
  return (d.clock ? *d.clock : base::clock::RealClock::Get()).SteadyNow();
}

// `msg` whole on `s`, then `then`, without waiting: what the stream's
// window and the session's queue do not take now goes on from the
// session's loop once they have room (a blocking write there could hold
// the loop for as long as the client reads nothing).
void WriteWithoutWaiting(std::shared_ptr<spdy::SpdyStream> s, std::shared_ptr<const std::string> msg, size_t off,
                         std::function<void()> then) {
  while (off < msg->size()) {
    auto n = s->TryWrite(std::string_view(*msg).substr(off));
    if (n.ok()) {
      off += *n;
      continue;
    }
    if (base::Is(n.status(), base::http::kErrWouldBlock)) {
      return s->WhenWritable([s, msg, off, then = std::move(then)]() mutable {
        WriteWithoutWaiting(std::move(s), std::move(msg), off, std::move(then));
      });
    }
    break;  // the stream or the session is gone
  }
  then();
}

// A SPDY pair whose pod's port is still being dialled (its copy starts
// once the dial ended), or stopped meanwhile: a stopped one drops the
// connection that comes. Thread-safe.
struct LateCopy {
  base::Mutex mu;
  std::shared_ptr<LoopCopy> copy GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  // The pair's place in the node's budget, kept until the dial ended too.
  std::shared_ptr<void> place;

  bool Stopped() {
    base::MutexLock l(mu);
    return stopped;
  }
  void Keep(std::shared_ptr<LoopCopy> c) {
    {
      base::MutexLock l(mu);
      if (!stopped) {
        copy = std::move(c);
        return;
      }
    }
    c->Stop();
  }
  void Stop() {
    std::shared_ptr<LoopCopy> c;
    {
      base::MutexLock l(mu);
      stopped = true;
      c = std::move(copy);
    }
    if (c) c->Stop();
  }
};

class SpdyHandler : public std::enable_shared_from_this<SpdyHandler> {
 public:
  SpdyHandler(std::shared_ptr<PortForwarder> f, std::string pod, std::string uid, std::chrono::milliseconds creation,
              size_t max_pairs, std::shared_ptr<ForwardBudget> budget, base::ShareOwner owner,
              DialTurnDeadline dial_turn)
      : f_(std::move(f)),
        pod_(std::move(pod)),
        uid_(std::move(uid)),
        creation_(creation),
        max_pairs_(max_pairs),
        budget_(std::move(budget)),
        owner_(std::move(owner)),
        dial_turn_(std::move(dial_turn)),
        turn_(SessionTurns(), owner_) {}

  // The new-stream callback, on the SPDY layer's thread.
  base::Status Accept(std::shared_ptr<httpstream::Stream> s) {
    std::string port = s->Headers().Get("port");
    if (port.empty()) return base::InvalidArgument("\"port\" header is required");
    UNICORV_RETURN_IF_ERROR(ParsePortHeader(port).status());
    std::string type = s->Headers().Get("streamType");
    if (type.empty()) return base::InvalidArgument("\"streamType\" header is required");
    if (type != "data" && type != "error") return base::InvalidArgument("invalid stream type " + Quote(type));
    base::MutexLock l(mu_);
    if (done_) return base::FailedPrecondition("connection is closing");
    // Every stream of the pairs a session may hold can wait at once: a burst
    // within the limit is never refused for the loop being behind.
    if (pending_.size() >= std::max(kMaxPendingStreams, 2 * max_pairs_)) {
      return base::ResourceExhausted("too many streams waiting");
    }
    pending_.push_back({std::move(s), SteadyNow(dial_turn_)});
    cv_.NotifyAll();
    if (!ScheduleLocked()) {
      pending_.pop_back();
      return base::ResourceExhausted("too many port forward sessions at work");
    }
    return base::OkStatus();
  }

  // On a session its connection's loop drives: returns at once. The
  // streams are paired, and the pods' ports dialled, by a SessionPool task
  // while there is work; a pair's deadline is a timer. The session keeps
  // this, the connection and `hold` until it ended.
  void Later(std::unique_ptr<httpstream::Connection> conn, std::shared_ptr<void> hold) {
    // An end already past runs Ended at once, which may let go of the
    // connection: the session stays for the call.
    std::shared_ptr<spdy::Session> session =
        static_cast<spdy::SpdyConnection&>(*conn).session().shared_from_this();
    {
      base::MutexLock l(mu_);
      conn_ = std::move(conn);
      hold_ = std::move(hold);
      later_ = true;
      if (!pending_.empty() && !ScheduleLocked()) {
        HandleError(base::ResourceExhausted("too many port forward sessions at work: dropping the streams"));
        for (auto& p : pending_) (void)p.stream->Reset();
        pending_.clear();
      }
    }
    session->OnClosed([self = shared_from_this()] { self->Ended(); });
  }

  // Pairs streams until the connection closes, then waits for every task.
  // Only this loop touches the pairs and the tasks: it also times out the
  // pairs still waiting for their second stream and joins the finished
  // forwarders, so a session holds a thread only per forwarded connection.
  void Run(httpstream::Connection& conn) {
    UNICORV_V(5)("(conn={}) waiting for port forward streams", static_cast<void*>(&conn));
    for (;;) {
      std::shared_ptr<httpstream::Stream> s;
      bool closed = false;
      {
        base::MutexLock l(mu_);
        if (pending_.empty()) {
          cv_.WaitFor(l, std::chrono::milliseconds(100), [&]() REQUIRES(mu_) { return !pending_.empty(); });
        }
        closed = conn.CloseChan().HasBeenNotified();
        if (pending_.empty() && closed) {
          done_ = true;
          break;
        }
        if (!pending_.empty()) {
          s = std::move(pending_.front().stream);
          pending_.pop_front();
        }
      }
      Sweep(conn);
      if (s) Take(conn, std::move(s));
    }
    UNICORV_V(5)("(conn={}) upgraded connection closed", static_cast<void*>(&conn));
    StopAll();
  }

 private:
  void StopAll() {
    for (auto& t : tasks_) {
      if (t.copy) t.copy->Stop();
      if (t.late) t.late->Stop();
    }
    tasks_.clear();  // joins
    pairs_.clear();
  }

  // Under mu_: a task runs Drain soon (or runs now); false when the pool
  // cannot take it. A session on a thread (Run) has its own loop.
  bool ScheduleLocked() REQUIRES(mu_) {
    if (!later_ || scheduled_) return true;
    scheduled_ = true;
    if (TurnLocked()) return true;
    scheduled_ = false;
    return false;
  }

  // The Drain runs in a turn of the session's owner: at once with one of
  // its places, else once one is free (a waiter: no thread). False when
  // the pool cannot take it.
  bool TurnLocked() REQUIRES(mu_) {
    if (turn_.TryTake(1) != base::Shares::Met::kNone) {
      WaitTurnLocked();
      return true;
    }
    if (SessionPool().TrySubmitHolding([self = shared_from_this()] { self->Turn(); })) return true;
    turn_.Give(1);
    return false;
  }

  // Queued for a place; the wait's deadline is the oldest stream's (from
  // when it came), armed once for the wait.
  void WaitTurnLocked() REQUIRES(mu_) {
    wait_ = std::make_shared<int>(0);
    if (!turn_timer_ && dial_turn_.after > std::chrono::milliseconds::zero()) {
      auto since = pending_.empty() ? SteadyNow(dial_turn_) : pending_.front().came;
      turn_timer_ = ArmTurnDeadline(dial_turn_, since + dial_turn_.after - SteadyNow(dial_turn_), weak_from_this());
    }
    WakeOnPlace(turn_, wait_, weak_from_this());
  }

  // Whether a stream that came at `came` waited for a turn past its deadline.
  bool DueLocked(base::clock::SteadyTime came) const REQUIRES(mu_) {
    return dial_turn_.after > std::chrono::milliseconds::zero() && came + dial_turn_.after <= SteadyNow(dial_turn_);
  }

  // The wait is over (its turn came, or its deadline): its timer goes.
  std::unique_ptr<base::clock::Timer> EndWaitLocked() REQUIRES(mu_) {
    wait_.reset();
    return std::move(turn_timer_);
  }

 public:
  // A place came free: this session's turn, unless another of its owner's
  // took the place first, or the wait was dropped at its deadline.
  void TurnCame(const std::weak_ptr<void>& wait) {
    std::unique_ptr<base::clock::Timer> timer;
    {
      base::MutexLock l(mu_);
      if (!wait_ || wait.lock() != wait_) return turn_.PassRoom();
      if (turn_.TryTake(1) != base::Shares::Met::kNone) {
        turn_.PassRoom();
        WaitTurnLocked();
        return;
      }
      timer = EndWaitLocked();
    }
    if (timer) timer->Stop();
    Turn();
  }

  // The turn did not come by the deadline of the oldest stream waiting:
  // without a turn (the streams are only paired, nothing waits here) the
  // streams past their deadline are taken, each dial answered with the
  // runtime's time-out in place of asking it; a stream still within its
  // deadline waits for a turn again.
  void TurnExpired() {
    {
      base::MutexLock l(mu_);
      if (!wait_) return;  // its turn came first
      (void)EndWaitLocked();  // this is its timer's own call
    }
    Drain(/*in_turn=*/false);
  }

 private:
  void Turn() {
    Drain(/*in_turn=*/true);
    base::MutexLock l(mu_);
    turn_.Give(1);
  }

  // A pair's deadline passed or a copy ended: the pool's task looks.
  void Poke() {
    base::MutexLock l(mu_);
    if (done_) return;
    if (scheduled_) {
      poked_ = true;  // the running task looks once more
      return;
    }
    if (!ScheduleLocked()) HandleError(base::ResourceExhausted("too many port forward sessions at work"));
  }

  // The session ended (on its thread, which must not wait): the pool's
  // task lets go of everything, or this does when none can run.
  void Ended() {
    {
      base::MutexLock l(mu_);
      closed_ = true;
      if (scheduled_ || ScheduleLocked()) return;
    }
    HandleError(base::ResourceExhausted("too many port forward sessions at work: ending one inline"));
    Finish();
  }

  // One task at a time (scheduled_): the streams that came, the pairs whose
  // deadline passed and the copies that ended; the end once closed. Out of
  // a turn (its wait's deadline passed) only the streams past their
  // deadline are taken, their dials answered with the time-out; the rest
  // wait for a turn again.
  void Drain(bool in_turn) {
    for (;;) {
      httpstream::Connection* conn = nullptr;
      {
        base::MutexLock l(mu_);
        if (closed_) break;
        conn = conn_.get();
        poked_ = false;
      }
      // Not under mu_: it joins the finished forwarding threads, which
      // poke on their way out.
      auto next = Sweep(*conn);
      std::shared_ptr<httpstream::Stream> s;
      std::unique_ptr<base::clock::Timer> old;
      bool idle = false, late = false;
      {
        base::MutexLock l(mu_);
        if (closed_) break;
        if (!pending_.empty() && (in_turn || DueLocked(pending_.front().came))) {
          s = std::move(pending_.front().stream);
          pending_.pop_front();
          late = !in_turn;
        } else if (!pending_.empty()) {
          // Streams within their deadline: a turn for them.
          old = ArmLocked(next);
          if (!TurnLocked()) {
            HandleError(base::ResourceExhausted("too many port forward sessions at work: dropping the streams"));
            for (auto& p : pending_) (void)p.stream->Reset();
            pending_.clear();
            scheduled_ = false;
          }
          idle = true;
        } else if (!poked_) {
          idle = true;
          scheduled_ = false;
          old = ArmLocked(next);
        }
      }
      if (old) old->Stop();
      if (idle) return;
      if (s) Take(*conn, std::move(s), late);
    }
    Finish();
  }

  // A timer for the first pair's deadline, `next` from now (zero: no pair
  // waits); the one it replaces to stop.
  std::unique_ptr<base::clock::Timer> ArmLocked(std::chrono::steady_clock::duration next) REQUIRES(mu_) {
    std::unique_ptr<base::clock::Timer> old = std::move(timer_);
    if (next == next.zero()) return old;
    auto left = next + std::chrono::milliseconds(1);
    // The clock runs this under its lock: it only hands the look on.
    timer_ = base::clock::RealClock::Get().AfterFunc(
        std::chrono::duration_cast<base::clock::Duration>(left), [weak = weak_from_this()] {
          (void)SessionPool().TrySubmitHolding([weak] {
            if (auto self = weak.lock()) self->Poke();
          });
        });
    return old;
  }

  // The session's end: the copies stop, the places, the hold and the
  // connection go. Once, by the task (or Ended when none could run). The
  // connection's new-stream callback holds this, so the connection must go
  // here: kept, the two would keep each other (and the session's buffers)
  // for ever.
  void Finish() {
    std::unique_ptr<base::clock::Timer> timer, turn_timer;
    std::shared_ptr<void> hold;
    std::unique_ptr<httpstream::Connection> conn;
    {
      base::MutexLock l(mu_);
      if (finished_) return;
      finished_ = done_ = true;
      timer = std::move(timer_);
      turn_timer = EndWaitLocked();
      hold = std::move(hold_);
      pending_.clear();
      conn = std::move(conn_);
    }
    if (timer) timer->Stop();
    if (turn_timer) turn_timer->Stop();
    UNICORV_V(5)("(conn={}) upgraded connection closed", static_cast<void*>(conn.get()));
    StopAll();
    if (conn) (void)conn->Close();
  }

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<void> place;  // in the budget; goes after the join
    std::shared_ptr<LoopCopy> copy;  // a pair copied on the loops: no thread
    std::shared_ptr<LateCopy> late;  // the same, once its dial ended
  };

  std::string RequestID(httpstream::Connection& conn, const httpstream::Stream& s, const std::string& type) {
    std::string id = s.Headers().Get("requestID");
    if (!id.empty()) return id;
    UNICORV_V(5)("(conn={}) stream received without {} header", static_cast<void*>(&conn), "requestID");
    // A client without request IDs opens the error stream right before its
    // data stream: odd identifiers two apart.
    id = std::to_string(type == "data" ? s.Identifier() - 2 : s.Identifier());
    UNICORV_V(5)("(conn={}) automatically assigning request ID={} from stream type={}, stream ID={}",
                 static_cast<void*>(&conn), Quote(id), type, s.Identifier());
    return id;
  }

  // Times out the pairs past their deadline and joins the finished
  // forwarders; how long until the first pair left is due (zero: none).
  std::chrono::steady_clock::duration Sweep(httpstream::Connection& conn) {
    auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration next{0};
    for (auto it = pairs_.begin(); it != pairs_.end();) {
      if (now < it->second.deadline) {
        auto left = it->second.deadline - now;
        if (next == next.zero() || left < next) next = left;
        ++it;
        continue;
      }
      std::string msg = fmt::format("(conn={}, request={}) timed out waiting for streams", static_cast<void*>(&conn),
                                    it->first);
      HandleError(base::DeadlineExceeded(msg));
      it->second.pair->WriteError(msg);
      it = pairs_.erase(it);
    }
    std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });  // joins the finished
    return next;
  }

  void Refuse(httpstream::Connection& conn, httpstream::Stream& s, const std::string& id, size_t held,
              const char* who) {
    if (!refusal_logged_) {
      refusal_logged_ = true;
      HandleError(base::ResourceExhausted(fmt::format(
          "(conn={}, request={}) refusing port forward streams: {} holds {} forwarded connections already",
          static_cast<void*>(&conn), id, who, held ? held : budget_->in_use())));
    }
    (void)s.Reset();
    if (refused_.size() >= kMaxPendingStreams * 64) refused_.clear();  // partners that never came
    refused_.insert(id);
  }

  // `late`: the stream waited for a turn past its deadline, so a dial it
  // completes is answered with the time-out, the runtime not asked.
  void Take(httpstream::Connection& conn, std::shared_ptr<httpstream::Stream> s, bool late = false) {
    std::string type = s->Headers().Get("streamType");
    std::string id = RequestID(conn, *s, type);
    UNICORV_V(5)("(conn={}, request={}) received new stream of type {}", static_cast<void*>(&conn), id, type);
    // The second stream of a refused pair goes the same way, so that it
    // holds no place waiting for a partner that was reset.
    if (refused_.erase(id) > 0) {
      (void)s->Reset();
      return;
    }
    auto it = pairs_.find(id);
    if (it == pairs_.end()) {
      if (pairs_.size() + tasks_.size() >= max_pairs_) return Refuse(conn, *s, id, max_pairs_, "the session");
      std::shared_ptr<void> place;
      if (budget_ && !(place = budget_->Take(owner_))) return Refuse(conn, *s, id, 0, "the node");
      UNICORV_V(5)("(conn={}, request={}) creating new stream pair", static_cast<void*>(&conn), id);
      auto pair = std::make_shared<StreamPair>();
      pair->request_id = id;
      it = pairs_.emplace(id, Waiting{pair, std::chrono::steady_clock::now() + creation_, std::move(place)}).first;
    } else {
      UNICORV_V(5)("(conn={}, request={}) found existing stream pair", static_cast<void*>(&conn), id);
    }
    std::shared_ptr<StreamPair> pair = it->second.pair;
    auto added = pair->Add(s, type);
    if (!added.ok()) {
      std::string msg = "error processing stream for request " + id + ": " + added.status().message();
      HandleError(base::InvalidArgument(msg));
      pair->WriteError(msg);
      return;
    }
    if (!*added) return;
    UNICORV_V(5)("(conn={}, request={}) successfully received error and data streams", static_cast<void*>(&conn), id);
    std::shared_ptr<void> place = std::move(it->second.place);
    pairs_.erase(it);
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (auto dial = DialLater(&conn, *pair, done, place, late)) {
      tasks_.push_back({std::jthread(), done, nullptr, nullptr, std::move(dial)});
      return;
    }
    if (auto copy = CopyOnLoops(&conn, *pair, done, late)) {
      tasks_.push_back({std::jthread(), done, std::move(place), std::move(copy), nullptr});
      return;
    }
    tasks_.push_back({std::jthread([this, c = static_cast<void*>(&conn), pair, done] {
                        Forward(c, *pair);
                        done->store(true);
                        Poke();
                      }),
                      done, std::move(place), nullptr, nullptr});
  }

  // On a session driven from a loop, with a forwarder that dials without
  // waiting on the pod: the pair's dial under way, its copy on the loops
  // once the dial ended, so the turn goes back at once; else null (and
  // `place` left).
  std::shared_ptr<LateCopy> DialLater(void* session, StreamPair& pair, std::shared_ptr<std::atomic<bool>> done,
                                      std::shared_ptr<void>& place, bool expired) {
    std::shared_ptr<httpstream::Stream> data, error;
    {
      base::MutexLock l(pair.mu);
      data = pair.data;
      error = pair.error;
    }
    auto sd = std::dynamic_pointer_cast<spdy::SpdyStream>(data);
    auto se = std::dynamic_pointer_cast<spdy::SpdyStream>(error);
    if (!sd || !sd->Pollable() || !se) return nullptr;
    std::string port_text = data->Headers().Get("port");
    int32_t port = ParsePortHeader(port_text).value_or(0);
    auto late = std::make_shared<LateCopy>();
    late->place = place;
    std::function<void()> ended = [done, session, id = pair.request_id, port_text, weak = weak_from_this()] {
      UNICORV_V(5)("(conn={}, request={}) done invoking forwarder.PortForward for port {}", session, id, port_text);
      done->store(true);
      if (auto self = weak.lock()) self->Poke();
    };
    UNICORV_V(5)("(conn={}, request={}) invoking forwarder.PortForward for port {}", session, pair.request_id,
                 port_text);
    auto dialled = [late, sd, se, ended, port, pod = pod_,
                    uid = uid_](base::Result<std::unique_ptr<base::http::HijackedConn>> pod_conn) {
      if (late->Stopped()) return ended();  // the session ended: the pod's connection goes
      if (pod_conn.ok()) return late->Keep(LoopCopy::Start(sd, se, std::move(pod_conn).value(), ended));
      auto msg = std::make_shared<const std::string>(
          fmt::format("error forwarding port {} to pod {}, uid {}: {}", port, pod, uid, pod_conn.status().message()));
      HandleError(base::Unavailable(*msg));
      WriteWithoutWaiting(se, msg, 0, [late, sd, se, ended] { late->Keep(LoopCopy::Start(sd, se, nullptr, ended)); });
    };
    if (expired) {
      dialled(dial_turn_.error);
    } else if (!f_->DialPortLater(pod_, uid_, port, std::move(dialled))) {
      return nullptr;
    }
    place.reset();
    return late;
  }

  // On a session driven from a loop, with a forwarder that dials the pod's
  // port: the pair copied on the loops (no thread); else null.
  std::shared_ptr<LoopCopy> CopyOnLoops(void* session, StreamPair& pair, std::shared_ptr<std::atomic<bool>> done,
                                        bool expired) {
    std::shared_ptr<httpstream::Stream> data, error;
    {
      base::MutexLock l(pair.mu);
      data = pair.data;
      error = pair.error;
    }
    auto sd = std::dynamic_pointer_cast<spdy::SpdyStream>(data);
    if (!sd || !sd->Pollable()) return nullptr;
    std::string port_text = data->Headers().Get("port");
    int32_t port = ParsePortHeader(port_text).value_or(0);
    if (expired && !f_->DialsPorts()) return nullptr;
    auto pod = expired ? base::Result<std::unique_ptr<base::http::HijackedConn>>(dial_turn_.error)
                       : f_->DialPort(pod_, uid_, port);
    if (!pod.ok() && pod.status().code() == base::Code::kUnimplemented) return nullptr;
    UNICORV_V(5)("(conn={}, request={}) invoking forwarder.PortForward for port {}", session, pair.request_id,
                 port_text);
    std::unique_ptr<base::http::HijackedConn> conn;
    if (pod.ok()) {
      conn = std::move(pod).value();
    } else {
      std::string msg = fmt::format("error forwarding port {} to pod {}, uid {}: {}", port, pod_, uid_,
                                    pod.status().message());
      HandleError(base::Unavailable(msg));
      (void)error->Write(msg);
    }
    return LoopCopy::Start(std::move(sd), std::move(error), std::move(conn),
                           [done, session, id = pair.request_id, port_text, weak = weak_from_this()] {
                             UNICORV_V(5)("(conn={}, request={}) done invoking forwarder.PortForward for port {}",
                                          session, id, port_text);
                             done->store(true);
                             if (auto self = weak.lock()) self->Poke();
                           });
  }

  void Forward(void* conn, StreamPair& pair) {
    std::shared_ptr<httpstream::Stream> data, error;
    {
      base::MutexLock l(pair.mu);
      data = pair.data;
      error = pair.error;
    }
    std::string port_text = data->Headers().Get("port");
    int32_t port = ParsePortHeader(port_text).value_or(0);
    SpdyStreamIo io(data, SpdyStreamIo::CloseMode::kHalfClose);
    UNICORV_V(5)("(conn={}, request={}) invoking forwarder.PortForward for port {}", conn, pair.request_id, port_text);
    base::Status st = f_->PortForward(pod_, uid_, port, io);
    UNICORV_V(5)("(conn={}, request={}) done invoking forwarder.PortForward for port {}", conn, pair.request_id,
                 port_text);
    if (!st.ok()) {
      std::string msg = fmt::format("error forwarding port {} to pod {}, uid {}: {}", port, pod_, uid_, st.message());
      HandleError(base::Unavailable(msg));
      (void)error->Write(msg);
    }
    (void)error->Close();
    (void)data->Close();
    // The pod's side is gone; a client still sending would wait for window
    // credit for ever, so what it sends is read and dropped until it ends
    // its side (or the connection goes).
    char scratch[16 << 10];
    while (!io.ended()) {
      if (!io.Read(scratch).status.ok()) break;
    }
  }

  // A pair waiting for its second stream until the deadline.
  struct Waiting {
    std::shared_ptr<StreamPair> pair;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<void> place;
  };

  const std::shared_ptr<PortForwarder> f_;
  const std::string pod_, uid_;
  const std::chrono::milliseconds creation_;
  const size_t max_pairs_;
  const std::shared_ptr<ForwardBudget> budget_;
  const base::ShareOwner owner_;  // whose places in the budget the pairs take
  const DialTurnDeadline dial_turn_;
  base::Mutex mu_;
  base::CondVar cv_;
  struct Pending {
    std::shared_ptr<httpstream::Stream> stream;
    base::clock::SteadyTime came;
  };
  std::deque<Pending> pending_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  // A session on a loop (Later).
  bool later_ GUARDED_BY(mu_) = false;
  bool scheduled_ GUARDED_BY(mu_) = false;  // a Drain is queued or runs
  bool poked_ GUARDED_BY(mu_) = false;      // something to look at came meanwhile
  bool closed_ GUARDED_BY(mu_) = false;     // the session ended
  bool finished_ GUARDED_BY(mu_) = false;
  std::unique_ptr<httpstream::Connection> conn_ GUARDED_BY(mu_);
  std::shared_ptr<void> hold_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  // The owner's place in SessionTurns while a Drain is queued or runs.
  base::Shares::Charge turn_ GUARDED_BY(mu_);
  // While a Drain waits for its place: the waiter's token and its deadline.
  std::shared_ptr<void> wait_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> turn_timer_ GUARDED_BY(mu_);
  // Run's thread, or the one Drain at a time.
  std::map<std::string, Waiting> pairs_;
  std::list<Task> tasks_;
  std::set<std::string> refused_;  // pairs refused whose second stream is still to come
  bool refusal_logged_ = false;
};

void ServeSpdy(base::http::ResponseWriter& w, base::http::ServerRequest& r, std::shared_ptr<PortForwarder> f,
               const std::string& pod, const std::string& uid, const ServeOptions& serve) {
  base::http::bh::fields answer;
  auto protocol = httpstream::Handshake(r.msg, w, answer, serve.protocols);
  if (!protocol.ok()) {
    HandleError(protocol.status());
    return;
  }
  UNICORV_V(5)("Upgrading port forward response");
  auto handler = std::make_shared<SpdyHandler>(std::move(f), pod, uid, serve.creation_timeout, serve.max_stream_pairs,
                                               serve.budget, base::http::RequestOwner(r), serve.dial_turn);
  spdy::SpdyResponseUpgrader up(spdy::Limits{.receive_window = kReceiveWindow});
  auto conn = up.UpgradeResponse(w, r, answer, [handler](std::shared_ptr<httpstream::Stream> s, base::Notification&) {
    return handler->Accept(std::move(s));
  });
  if (!conn) {
    HandleError(base::Unavailable("Unable to upgrade websocket connection"));
    return;
  }
  UNICORV_V(5)("(conn={}) setting port forwarding streaming connection idle timeout to {}",
               static_cast<void*>(conn.get()),
               machinery::apis::meta::v1::Duration{
                   std::chrono::duration_cast<std::chrono::nanoseconds>(serve.idle_timeout).count()}
                   .String());
  conn->SetIdleTimeout(serve.idle_timeout);
  if (serve.hold && static_cast<spdy::SpdyConnection&>(*conn).session().Polled()) {
    handler->Later(std::move(conn), serve.hold);
    return;
  }
  // The loop ends once the client hung up (or the idle time-out closed the
  // connection); its forwarding tasks' reads fail with it.
  handler->Run(*conn);
  (void)conn->Close();
}

// A WebSocket session's ports copied on the loops: each port's data and
// error channels, a LoopCopy a port. What the client sent that the pods'
// sockets did not take yet holds reading back once past kReceiveWindow (the
// channels share the socket), and what goes to the client waits for room
// in the connection's send queue. The idle time-out is a timer: no message
// either way for that long ends the connection. Thread-safe; the
// connection's calls on its loop.
class ChannelCopies : public std::enable_shared_from_this<ChannelCopies> {
 public:
  // What one message carries to the client at most.
  static constexpr size_t kMessage = 32 << 10;
  // What waits for the connection's queue before the ports wait.
  static constexpr size_t kPending = 256 << 10;
  static constexpr std::chrono::milliseconds kLinger{2000};

  ChannelCopies(size_t ports, bool base64) : base64_(base64), ports_(ports) {}

  // Takes `ws` over onto its loop; false (and `ws` left) without a loop.
  bool Start(std::unique_ptr<base::http::WebSocketConn>& ws, std::chrono::milliseconds idle) {
    base::http::ReadyConn* ready = base::http::AsReady(ws->conn());
    if (ready == nullptr) return false;
    std::weak_ptr<ChannelCopies> weak = weak_from_this();
    base::http::LoopWebSocket::Options o;
    o.on_message = [weak](base::http::WebSocketMessage m) {
      if (auto self = weak.lock()) self->Received(std::move(m.data));
    };
    o.on_room = [weak] {
      if (auto self = weak.lock()) self->Room();
    };
    o.on_end = [weak](const base::Status&) {
      if (auto self = weak.lock()) self->Ended();
    };
    // Writes wait on the room the queue has, not on a time: the idle
    // time-out ends a client that takes nothing.
    o.write_timeout = std::chrono::milliseconds(0);
    base::MutexLock l(mu_);
    ws_ = base::http::LoopWebSocket::Start(ws, std::move(o));
    if (!ws_) return false;
    idle_.Start(ready, idle, weak, [this]() -> std::shared_ptr<base::http::LoopWebSocket> {
      base::MutexLock l(mu_);
      return ended_ ? nullptr : ws_;
    });
    for (auto& f : early_) ws_->Post(std::move(f));
    early_.clear();
    PostFlush();
    return true;
  }

  // The client's side of port `i`'s copy.
  std::shared_ptr<LoopCopy::Client> Port(size_t i);
  // Port `i`'s copy, which goes with the session; stopped at once when
  // the client went first.
  void Copy(size_t i, std::shared_ptr<LoopCopy> copy) {
    {
      base::MutexLock l(mu_);
      if (!ended_) {
        ports_[i].copy = std::move(copy);
        return;
      }
    }
    copy->Stop();
  }

  // The client went (the ports need not be dialled any more).
  bool over() {
    base::MutexLock l(mu_);
    return ended_;
  }

  // What dials the ports, kept as long as the session.
  void KeepDials(std::shared_ptr<void> dials) {
    base::MutexLock l(mu_);
    if (!ended_) dials_ = std::move(dials);
  }

  // A message to the client on channel `num`: at most kMessage of `data`
  // unless `whole`; kErrWouldBlock while the queue is full.
  base::Result<size_t> Send(uint8_t num, std::string_view data, bool whole) {
    base::MutexLock l(mu_);
    if (ended_) return base::Unavailable("the client's connection ended");
    if (!whole && (full_ || pending_ >= kPending)) return base::Status(base::http::kErrWouldBlock);
    size_t n = whole ? data.size() : std::min(data.size(), kMessage);
    std::string msg;
    if (base64_) {
      msg.assign(1, static_cast<char>('0' + num));
      msg += machinery::reflect::Base64Encode(data.substr(0, n));
    } else {
      msg.assign(1, static_cast<char>(num));
      msg.append(data.substr(0, n));
    }
    pending_ += msg.size();
    out_.push_back(std::move(msg));
    idle_.Touch();
    if (ws_ && !flush_posted_) PostFlush();
    return n;
  }

  void WhenWritable(std::function<void()> f) {
    base::MutexLock l(mu_);
    if (ws_ && (ended_ || (!full_ && pending_ < kPending))) return ws_->Post(std::move(f));
    writable_.push_back(std::move(f));  // before Start: its flush wakes them
  }

  // Port `i`'s pod side ended: what the client sends on it is dropped,
  // and its copy is told the client's side ended too (no client ends a
  // channel alone).
  void Closed(size_t i) {
    base::MutexLock l(mu_);
    if (ports_[i].closed) return;
    ports_[i].closed = true;
    held_ -= std::exchange(ports_[i].held, 0);
    ports_[i].early.clear();
    // What it held may be what holds the other ports' reads back.
    ResumeLocked();
    if (auto data = ports_[i].data) PostLocked([data] { data({}, true); });
  }

  // Port `i`'s copy is over; the last one closes the connection once what
  // is queued went.
  void Done() {
    base::MutexLock l(mu_);
    if (++done_ < ports_.size()) return;
    closing_ = true;
    if (ws_ && !flush_posted_) PostFlush();
  }

  // Waits until the connection ended (and the pods were let go).
  void Wait() { over_.Wait(); }

  // The session keeps itself, its places and `hold` until the connection
  // ended, and the caller need not wait. After Start only.
  void Detach(std::vector<std::shared_ptr<void>> places, std::shared_ptr<void> hold) {
    base::MutexLock l(mu_);
    if (ended_) return;  // let go of them with the caller's
    keep_.self = shared_from_this();
    keep_.places = std::move(places);
    keep_.hold = std::move(hold);
  }

 private:
  class PortClient;
  struct PortState {
    LoopCopy::Client::DataFunc data;
    size_t held = 0;      // given to the copy, not yet taken by the pod
    bool closed = false;  // the pod's side ended
    std::shared_ptr<LoopCopy> copy;
    // What the client sent before the port was dialled, handed on in a
    // task on the loop once it was (what comes meanwhile waits behind it).
    std::string early;
    bool early_posted = false;
  };

  // On the loop: port `i`'s early bytes to its copy.
  void HandEarly(size_t i) {
    LoopCopy::Client::DataFunc data;
    std::string early;
    {
      base::MutexLock l(mu_);
      PortState& p = ports_[i];
      p.early_posted = false;
      early.swap(p.early);
      if (p.closed || early.empty()) return;
      data = p.data;
    }
    data(early, false);
  }

  // On the loop, or once the session started.
  void PostLocked(std::function<void()> f) REQUIRES(mu_) {
    if (ws_) return ws_->Post(std::move(f));
    early_.push_back(std::move(f));
  }

  void PostFlush() REQUIRES(mu_) {
    flush_posted_ = true;
    ws_->Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Flush();
    });
  }

  // On the loop.
  void Flush() {
    std::vector<std::function<void()>> wake;
    std::shared_ptr<base::http::LoopWebSocket> ws;
    bool close = false;
    {
      base::MutexLock l(mu_);
      flush_posted_ = false;
      ws = ws_;
      while (!out_.empty() && !full_ && !ended_) {
        std::string msg = std::move(out_.front());
        out_.pop_front();
        pending_ -= msg.size();
        if (!ws_->Write(!base64_, msg) && !ws_->ended()) full_ = true;
      }
      if (full_ || ended_) return;
      wake.swap(writable_);
      close = closing_ && out_.empty() && !close_sent_;
      if (close) close_sent_ = true;
    }
    for (auto& f : wake) f();
    if (close) ws->Close(base::http::kCloseNormal, {}, kLinger);
  }

  void Room() {
    {
      base::MutexLock l(mu_);
      full_ = false;
    }
    Flush();
  }

  void Received(std::string m) {
    LoopCopy::Client::DataFunc data;
    std::shared_ptr<base::http::LoopWebSocket> ws;
    std::string decoded;
    std::string_view payload;
    {
      base::MutexLock l(mu_);
      idle_.Touch();
      if (m.empty()) return;
      auto num = static_cast<uint8_t>(m[0]);
      if (base64_) num = static_cast<uint8_t>(num - '0');
      if (num >= 2 * ports_.size()) {
        UNICORV_V(6)("Frame is targeted for a reader {} that is not valid, possible protocol error", num);
        return;
      }
      payload = std::string_view(m).substr(1);
      if (base64_) {
        if (base::Status st = machinery::reflect::Base64Decode(payload, &decoded); !st.ok()) {
          base::LogError("Unable to write frame to {}: {} ({} bytes)", num, st.message(), payload.size());
          return;
        }
        payload = decoded;
      }
      // The error channels only go to the client.
      PortState& p = ports_[num / 2];
      if (num % 2 != 0 || p.closed || payload.empty()) return;
      p.held += payload.size();
      held_ += payload.size();
      ws = ws_;
      if (held_ > kReceiveWindow && !holding_) {
        holding_ = true;
        ws_->HoldReads(true);
      }
      // Not dialled yet: kept (and counted) until it is.
      if (!p.data || p.early_posted) {
        p.early.append(payload);
        return;
      }
      data = p.data;
    }
    data(payload, false);
  }

  void Credit(size_t i, size_t n) {
    base::MutexLock l(mu_);
    PortState& p = ports_[i];
    n = std::min(n, p.held);
    p.held -= n;
    held_ -= n;
    ResumeLocked();
  }

  // Reading goes on once what is held fell to half the window.
  void ResumeLocked() REQUIRES(mu_) {
    if (holding_ && held_ <= kReceiveWindow / 2 && ws_) {
      holding_ = false;
      ws_->Post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<base::http::LoopWebSocket> ws;
        {
          base::MutexLock l(self->mu_);
          if (self->holding_) return;
          ws = self->ws_;
        }
        ws->HoldReads(false);
      });
    }
  }

  // On the loop: the client went (or the session closed).
  void Ended() {
    std::vector<std::function<void()>> wake;
    std::vector<LoopCopy::Client::DataFunc> ends;
    {
      base::MutexLock l(mu_);
      ended_ = true;
      out_.clear();
      pending_ = 0;
      wake.swap(writable_);
      for (auto& p : ports_) {
        if (!p.closed && p.data) ends.push_back(p.data);
        p.closed = true;
      }
    }
    for (auto& f : wake) f();
    for (auto& d : ends) d({}, true);
    // Lets go of the pods.
    idle_.Stop();
    std::vector<std::shared_ptr<LoopCopy>> copies;
    Keep keep;
    std::shared_ptr<base::http::LoopWebSocket> ws;
    {
      base::MutexLock l(mu_);
      for (auto& p : ports_) copies.push_back(std::move(p.copy));
      keep = std::move(keep_);
      keep.dials = std::move(dials_);
      ws = ws_;
    }
    for (auto& c : copies) {
      if (c) c->Stop();
    }
    over_.Notify();
    // This runs inside the connection's end: the session (and with it the
    // connection) goes on the loop afterwards, never under its own call.
    if (keep.self && ws) ws->Post([keep = std::move(keep)] {});
  }

  // What a detached session holds until its connection ended.
  struct Keep {
    std::shared_ptr<ChannelCopies> self;
    std::vector<std::shared_ptr<void>> places;  // in the node's budget
    std::shared_ptr<void> hold;                  // the request's stream slot
    std::shared_ptr<void> dials;
  };

  const bool base64_;
  base::Mutex mu_;
  std::shared_ptr<base::http::LoopWebSocket> ws_ GUARDED_BY(mu_);
  std::vector<PortState> ports_ GUARDED_BY(mu_);
  std::deque<std::string> out_ GUARDED_BY(mu_);
  size_t pending_ GUARDED_BY(mu_) = 0;
  size_t held_ GUARDED_BY(mu_) = 0;
  size_t done_ GUARDED_BY(mu_) = 0;
  bool full_ GUARDED_BY(mu_) = false;
  bool flush_posted_ GUARDED_BY(mu_) = false;
  bool holding_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool close_sent_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> writable_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> early_ GUARDED_BY(mu_);  // posted once started
  Keep keep_ GUARDED_BY(mu_);
  std::shared_ptr<void> dials_ GUARDED_BY(mu_);
  base::Notification over_;
  base::http::LoopIdleWatch idle_;  // goes before ws_
};

class ChannelCopies::PortClient final : public LoopCopy::Client {
 public:
  PortClient(std::weak_ptr<ChannelCopies> s, size_t i) : s_(std::move(s)), i_(i) {}
  CreditFunc OnData(DataFunc f) override {
    if (auto s = s_.lock()) {
      base::MutexLock l(s->mu_);
      PortState& p = s->ports_[i_];
      p.data = std::move(f);
      if (!p.early.empty() && !p.early_posted) {
        p.early_posted = true;
        s->PostLocked([weak = s_, i = i_] {
          if (auto self = weak.lock()) self->HandEarly(i);
        });
      }
    }
    return [s = s_, i = i_](size_t n) {
      if (auto self = s.lock()) self->Credit(i, n);
    };
  }
  base::Result<size_t> TryWrite(std::string_view data) override {
    auto s = s_.lock();
    if (!s) return base::Unavailable("the client's connection ended");
    return s->Send(static_cast<uint8_t>(2 * i_), data, false);
  }
  void WhenWritable(std::function<void()> f) override {
    if (auto s = s_.lock()) s->WhenWritable(std::move(f));
  }
  void Close() override {
    if (auto s = s_.lock()) s->Closed(i_);
  }
  void Reset() override {}

 private:
  const std::weak_ptr<ChannelCopies> s_;
  const size_t i_;
};

std::shared_ptr<LoopCopy::Client> ChannelCopies::Port(size_t i) {
  return std::make_shared<PortClient>(weak_from_this(), i);
}

// Port `i` of a WebSocket session, dialled (or not): its copy on the loops,
// after the port's error on its error channel when the dial failed.
void StartPort(const std::shared_ptr<ChannelCopies>& copies, size_t i, int32_t port,
               base::Result<std::unique_ptr<base::http::HijackedConn>> dialled, const std::string& pod,
               const std::string& uid) {
  void* session = copies.get();
  UNICORV_V(5)("(conn={}) invoking forwarder.PortForward for port {}", session, port);
  std::unique_ptr<base::http::HijackedConn> conn;
  if (dialled.ok()) {
    conn = std::move(dialled).value();
  } else {
    std::string msg =
        fmt::format("error forwarding port {} to pod {}, uid {}: {}", port, pod, uid, dialled.status().message());
    HandleError(base::Unavailable(msg));
    (void)copies->Send(static_cast<uint8_t>(2 * i + 1), msg, true);
  }
  std::weak_ptr<ChannelCopies> weak = copies;
  copies->Copy(i, LoopCopy::Start(copies->Port(i), std::move(conn), [weak, session, port] {
    UNICORV_V(5)("(conn={}) done invoking forwarder.PortForward for port {}", session, port);
    if (auto self = weak.lock()) self->Done();
  }));
}

// A WebSocket session's ports dialled in their order, each in a turn of the
// session's owner on the SPDY sessions' pool (SessionTurns): the handler
// does not wait on the pods, and a session whose pod keeps its dials
// waiting holds back only its own user's other sessions. What waits for a
// turn holds no thread, and no longer than its deadline: the ports not yet
// dialled then get the runtime's time-out on their error channels. Gone
// with the session; a dial under way when the client went is closed.
class PortDials : public std::enable_shared_from_this<PortDials> {
 public:
  // `keep` (the session's places and stream slot) is shared with the
  // session: a dial still under way when the client went keeps them until
  // it ended, so that sessions come and gone cannot add up dials past them.
  PortDials(std::shared_ptr<PortForwarder> f, std::string pod, std::string uid, std::vector<int32_t> ports,
            std::weak_ptr<ChannelCopies> copies, const base::ShareOwner& owner, std::vector<std::shared_ptr<void>> keep,
            DialTurnDeadline dial_turn)
      : f_(std::move(f)),
        pod_(std::move(pod)),
        uid_(std::move(uid)),
        ports_(std::move(ports)),
        copies_(std::move(copies)),
        keep_(std::move(keep)),
        dial_turn_(std::move(dial_turn)),
        turn_(SessionTurns(), owner) {}

  // Asks for the next port's turn.
  void Next() {
    {
      base::MutexLock l(mu_);
      if (turn_.TryTake(1) != base::Shares::Met::kNone) return WaitLocked();
      if (SessionPool().TrySubmitHolding([self = shared_from_this()] { self->Dial(); })) return;
      turn_.Give(1);
    }
    FailRest(base::ResourceExhausted("too many port forward sessions at work"));
  }

 private:
  // Queued for a place; the deadline runs from when the port first queued.
  void WaitLocked() REQUIRES(mu_) {
    wait_ = std::make_shared<int>(0);
    if (!timer_ && dial_turn_.after > std::chrono::milliseconds::zero()) {
      timer_ = ArmTurnDeadline(dial_turn_, dial_turn_.after, weak_from_this());
    }
    WakeOnPlace(turn_, wait_, weak_from_this());
  }

 public:
  // A place came free: this session's turn, unless another of its owner's
  // took it first, or the wait was dropped at its deadline.
  void TurnCame(const std::weak_ptr<void>& wait) {
    std::unique_ptr<base::clock::Timer> timer;
    {
      base::MutexLock l(mu_);
      if (!wait_ || wait.lock() != wait_) return turn_.PassRoom();
      if (turn_.TryTake(1) != base::Shares::Met::kNone) {
        turn_.PassRoom();
        return WaitLocked();
      }
      wait_.reset();
      timer = std::move(timer_);
    }
    if (timer) timer->Stop();
    Dial();
  }

  // Still queued at the deadline: the wait leaves the queue (the pool skips
  // a waiter whose token went), and every port not yet dialled is told the
  // runtime's time-out, as a dial behind the ones holding the turns would
  // have been.
  void TurnExpired() {
    {
      base::MutexLock l(mu_);
      if (!wait_) return;  // its turn came first
      wait_.reset();
      timer_.reset();  // this is its timer's own call
    }
    FailRest(dial_turn_.error);
  }

 private:
  // In a turn: one port (tasks of a session run one at a time). A
  // forwarder that dials without waiting gives the turn back once the
  // connect is under way; the next port's turn is asked for once it ended.
  void Dial() {
    size_t i = next_++;
    auto copies = copies_.lock();
    std::optional<base::Result<std::unique_ptr<base::http::HijackedConn>>> dialled;
    if (copies && !copies->over()) {
      copies.reset();  // the session goes with its connection, not with a dial
      auto then = [self = shared_from_this(), i](base::Result<std::unique_ptr<base::http::HijackedConn>> r) {
        self->Dialled(i, std::move(r));
      };
      if (!f_->DialPortLater(pod_, uid_, ports_[i], std::move(then))) dialled = f_->DialPort(pod_, uid_, ports_[i]);
    }
    {
      base::MutexLock l(mu_);
      turn_.Give(1);
    }
    if (dialled) Dialled(i, std::move(*dialled));
  }

  // Port `i`'s dial ended: its copy starts, and the next port's turn is
  // asked for; when the client went, the pod's connection is not wanted.
  void Dialled(size_t i, base::Result<std::unique_ptr<base::http::HijackedConn>> dialled) {
    auto copies = copies_.lock();
    if (!copies || copies->over()) return;
    StartPort(copies, i, ports_[i], std::move(dialled), pod_, uid_);
    if (i + 1 < ports_.size() && !copies->over()) Next();
  }

  // The ports left get `why` on their error channels.
  void FailRest(const base::Status& why) {
    auto copies = copies_.lock();
    for (; copies && next_ < ports_.size(); ++next_) {
      StartPort(copies, next_, ports_[next_], why, pod_, uid_);
    }
  }

  const std::shared_ptr<PortForwarder> f_;
  const std::string pod_, uid_;
  const std::vector<int32_t> ports_;
  const std::weak_ptr<ChannelCopies> copies_;
  const std::vector<std::shared_ptr<void>> keep_;
  const DialTurnDeadline dial_turn_;
  size_t next_ = 0;  // by the task in the turn (or the caller before the first, or the deadline's)
  base::Mutex mu_;
  base::Shares::Charge turn_ GUARDED_BY(mu_);
  // While a port waits for its place: the waiter's token and its deadline.
  std::shared_ptr<void> wait_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
};

// Over a connection on a loop, with a forwarder that dials the pods'
// ports: every port copied on the loops (true); else false, `ws` left for
// the channels on threads. The ports are dialled after this returns
// (PortDials). With the request's hold, the session then runs on its own
// and keeps `places` and the hold; without, this waits until the client
// went.
bool CopyChannelsOnLoops(std::unique_ptr<base::http::WebSocketConn>& ws, const std::shared_ptr<PortForwarder>& f,
                         const std::string& pod, const std::string& uid, const V4Options& opts, bool binary,
                         const ServeOptions& serve, const base::ShareOwner& owner,
                         std::vector<std::shared_ptr<void>>& places) {
  if (opts.Ports.empty() || !f->DialsPorts() || base::http::AsReady(ws->conn()) == nullptr) return false;
  auto copies = std::make_shared<ChannelCopies>(opts.Ports.size(), !binary);
  for (size_t i = 0; i < opts.Ports.size(); ++i) {
    int32_t port = opts.Ports[i];
    std::string announce = {static_cast<char>(port & 0xff), static_cast<char>((port >> 8) & 0xff)};
    (void)copies->Send(static_cast<uint8_t>(2 * i), announce, true);
    (void)copies->Send(static_cast<uint8_t>(2 * i + 1), announce, true);
  }
  if (!copies->Start(ws, serve.idle_timeout)) {
    HandleError(base::Internal("the upgraded connection lost its loop"));
    return true;
  }
  std::vector<std::shared_ptr<void>> keep = places;
  if (serve.hold) keep.push_back(serve.hold);
  auto dials = std::make_shared<PortDials>(f, pod, uid, opts.Ports, copies, owner, std::move(keep), serve.dial_turn);
  copies->KeepDials(dials);
  if (serve.hold) copies->Detach(std::move(places), serve.hold);
  dials->Next();
  if (!serve.hold) copies->Wait();
  return true;
}

// Each port of `ws` copied by a thread of its own through PortForward,
// until every port ended; then the connection closes.
void ServeChannelsOnThreads(wsstream::Conn& conn, std::unique_ptr<base::http::WebSocketConn> ws, PortForwarder& f,
                            const std::string& pod, const std::string& uid, const std::vector<int32_t>& ports) {
  auto opened = conn.Adopt(std::move(ws));
  if (!opened.ok()) {
    HandleError(base::Unavailable("Unable to upgrade websocket connection: " + opened.status().message()));
    return;
  }
  auto& ch = opened->second;
  std::vector<std::jthread> tasks;
  for (size_t i = 0; i < ports.size(); ++i) {
    int32_t port = ports[i];
    std::string announce = {static_cast<char>(port & 0xff), static_cast<char>((port >> 8) & 0xff)};
    wsstream::Channel* data = ch[2 * i];
    wsstream::Channel* error = ch[2 * i + 1];
    (void)data->Write(announce);
    (void)error->Write(announce);
    tasks.emplace_back([&f, &pod, &uid, c = static_cast<void*>(&conn), port, data, error] {
      ChannelIo io(data);
      UNICORV_V(5)("(conn={}) invoking forwarder.PortForward for port {}", c, port);
      base::Status st = f.PortForward(pod, uid, port, io);
      UNICORV_V(5)("(conn={}) done invoking forwarder.PortForward for port {}", c, port);
      if (!st.ok()) {
        std::string msg = fmt::format("error forwarding port {} to pod {}, uid {}: {}", port, pod, uid, st.message());
        HandleError(base::Unavailable(msg));
        (void)error->Write(msg);
      }
      (void)error->Close();
      (void)data->Close();
    });
  }
  tasks.clear();
  (void)conn.CloseGracefully(std::chrono::seconds(2));
}

void ServeWebSocket(base::http::ResponseWriter& w, base::http::ServerRequest& r, std::shared_ptr<PortForwarder> fp,
                    const std::string& pod, const std::string& uid, const V4Options& opts,
                    const ServeOptions& serve) {
  if (opts.Ports.size() > serve.max_stream_pairs) {
    (void)w.Send(base::http::PlainError(
        400, fmt::format("at most {} ports may be forwarded over one connection", serve.max_stream_pairs)));
    return;
  }
  std::vector<std::shared_ptr<void>> places;
  const base::ShareOwner owner = base::http::RequestOwner(r);
  for (size_t i = 0; serve.budget && i < opts.Ports.size(); ++i) {
    places.push_back(serve.budget->Take(owner));
    if (!places.back()) {
      base::http::Response busy = base::http::PlainError(429, "too many forwarded connections on the node");
      busy.set(base::http::bh::field::retry_after, "1");
      (void)w.Send(std::move(busy));
      return;
    }
  }
  std::vector<wsstream::ChannelType> channels;
  for (size_t i = 0; i < opts.Ports.size(); ++i) {
    channels.push_back(wsstream::ChannelType::kReadWrite);
    channels.push_back(wsstream::ChannelType::kWrite);
  }
  std::map<std::string, wsstream::ChannelProtocolConfig> protocols = {
      {"", {true, channels}},
      {kV4BinaryWebsocketProtocol, {true, channels}},
      {kV4Base64WebsocketProtocol, {false, channels}},
  };
  auto conn = std::make_shared<wsstream::Conn>(protocols, wsstream::OriginPolicy{.allow_missing_origin = true});
  conn->SetIdleTimeout(serve.idle_timeout);
  auto upgraded = conn->Upgrade(w, r);
  if (!upgraded.ok()) {
    HandleError(base::Unavailable("Unable to upgrade websocket connection: " + upgraded.status().message()));
    return;
  }
  std::unique_ptr<base::http::WebSocketConn> ws = std::move(upgraded).value();
  if (CopyChannelsOnLoops(ws, fp, pod, uid, opts, protocols.at(ws->protocol()).binary, serve, owner, places)) return;
  // The ports copied on threads. With the request's place kept by the
  // session, a thread of the sessions' pool serves it, out of the pool's
  // count, and the handler returns; else (or with no room to queue) the
  // handler does, as what its caller holds on its stack must outlive it.
  struct Threads {
    std::shared_ptr<wsstream::Conn> conn;
    std::unique_ptr<base::http::WebSocketConn> ws;
    std::shared_ptr<PortForwarder> f;
    std::string pod, uid;
    std::vector<int32_t> ports;
    std::vector<std::shared_ptr<void>> places;
    std::shared_ptr<void> hold;
  };
  auto t = std::make_shared<Threads>(
      Threads{conn, std::move(ws), fp, pod, uid, opts.Ports, std::move(places), serve.hold});
  auto run = [t] {
    ServeChannelsOnThreads(*t->conn, std::move(t->ws), *t->f, t->pod, t->uid, t->ports);
    t->places.clear();
    t->hold.reset();
  };
  if (serve.hold && SessionPool().TrySubmit([run] {
        base::WorkerPool::Session serving;
        run();
      })) {
    return;
  }
  run();
}

}  // namespace

ForwardBudget::ForwardBudget(size_t limit)
    : shares_(base::Shares::New([limit] {
        auto b = base::ShareBounds::Fair(limit, std::max<size_t>(1, limit / 8), limit / 4);
        b.reserved_whole_only = true;
        return b;
      }())) {}

std::shared_ptr<void> ForwardBudget::Take(const base::ShareOwner& owner) {
  // Whom a session is for is unknown only where nobody is told apart.
  base::ShareOwner o{owner.name, owner.reserved || owner.name.empty()};
  auto place = std::make_shared<base::Shares::Charge>(shares_, o);
  if (place->TryTake(1) != base::Shares::Met::kNone) return nullptr;
  return place;
}

base::Result<uint16_t> ParsePortHeader(const std::string& value) {
  auto p = ParsePort(value);
  if (!p.ok()) return base::InvalidArgument("unable to parse " + Quote(value) + " as a port: " + p.status().message());
  if (*p == 0) return base::InvalidArgument("port " + Quote(value) + " must be > 0");
  return *p;
}

base::Result<V4Options> NewV4Options(const base::http::ServerRequest& r) {
  if (!base::http::IsWebSocketRequest(r)) return V4Options{};
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(r.raw_query, q);
  auto it = q.find("port");
  if (it == q.end() || it->second.empty()) return base::InvalidArgument("query parameter \"port\" is required");
  V4Options o;
  for (const auto& value : it->second) {
    if (value.empty()) return base::InvalidArgument("query parameter \"port\" cannot be empty");
    size_t start = 0;
    for (;;) {
      size_t comma = value.find(',', start);
      std::string_view piece = std::string_view(value).substr(start, comma == std::string::npos ? comma : comma - start);
      auto p = ParsePort(piece);
      if (!p.ok()) {
        return base::InvalidArgument("unable to parse " + Quote(value) + " as a port: " + p.status().message());
      }
      if (*p == 0) return base::InvalidArgument("port " + Quote(value) + " must be > 0");
      o.Ports.push_back(*p);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return o;
}

void ServePortForward(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                      std::shared_ptr<PortForwarder> forwarder, const std::string& pod, const std::string& uid,
                      const V4Options& opts, const ServeOptions& serve) {
  if (base::http::IsWebSocketRequest(r)) {
    ServeWebSocket(w, r, forwarder, pod, uid, opts, serve);
  } else {
    ServeSpdy(w, r, std::move(forwarder), pod, uid, serve);
  }
}

}  // namespace unicorv::pkg::corvlet::server::portforward
