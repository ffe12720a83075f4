#include "server/storage/hoard3/watcher.h"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <stop_token>

#include "base/log.h"
#include "base/mutex.h"
#include "base/serial_turns.h"
#include "base/shares.h"
#include "base/strings/quote.h"
#include "base/worker_pool.h"
#include "client/tools/cache/delivery.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/codec.h"
#include "machinery/watch/notifier.h"
#include "machinery/watch/queue.h"
#include "server/authentication/user/privileged.h"
#include "server/storage/hoard3/client_context.h"

namespace unicorv::server::storage::hoard3 {

namespace rpctypes = ::unicorv::hoard::hoardserver::api::v3rpc::rpctypes;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace mwatch = ::unicorv::machinery::watch;
namespace request = ::unicorv::server::endpoints::request;
namespace cache = ::unicorv::client::tools::cache;

namespace {

constexpr size_t kOutgoingBufSize = 100;

// One raw change of one key.
struct RawEvent {
  std::string key;
  std::string value;
  std::string prev_value;  // empty when none came with it
  int64_t rev = 0;
  bool is_deleted = false;
  bool is_created = false;
};

// The first reads of the present state, off the decoding threads. They are
// users' work (a watch from revision 0 of what no cache serves), so they
// have threads of their own, one per core: many at once queue here, holding
// no thread, rather than start threads past the budget or hold back the
// controllers' lists and watches on the shared waiting pool.
base::WorkerPool& ReadPool() {
  static base::ProcessPool pool({.name = "present-read", .max_threads = base::WaitingPoolBudget()});
  return pool.Get();
}

// The read pool's turns shared out by whom a watch is for (FairPool): a
// user's reads take turns within its share, a quarter is kept for the
// cluster's administrators and components (and the server's own watches),
// and the rest leaves room for a user reading nothing yet. So a few users'
// many reads of large collections hold back only their own, never an
// administrator's, a component's or another user's read.
//
// There are at least eight turns, however few the threads: with one turn a
// user, four users at their share then still leave one for a fifth user
// beside the reserve (four turns would keep one and let three users take
// the rest, the fifth user's read waiting behind every read they queued).
// Turns past the threads wait in the pool's queue, holding no thread, each
// behind at most the few reads that hold a turn.
size_t ReadTurnCount() { return std::max<size_t>(8, base::WaitingPoolBudget()); }

const std::shared_ptr<base::Shares>& ReadTurns() {
  static const auto* turns =
      new std::shared_ptr<base::Shares>(base::Shares::New(base::ShareBounds::FairPool(ReadTurnCount())));
  return *turns;
}

base::ShareOwner ReadOwner(const Context& ctx) {
  const auto& u = ctx.User();
  if (!u) return {"", true};  // the server's own
  return {u->GetName(), server::authentication::user::IsAdminOrComponent(*u)};
}

class WatchChan;

// A watch's place in ReadTurns, shared with the waiter for it: a watch
// gone or ended while its read waited for a turn leaves the queue at once,
// and a place woken for it meanwhile is passed on.
struct ReadTurn {
  ReadTurn(const base::ShareOwner& owner, WatchChan* c) : turn(ReadTurns(), owner), chan(c) {}
  base::Mutex mu;  // taken before the watch's own
  base::Shares::Charge turn GUARDED_BY(mu);
  WatchChan* chan GUARDED_BY(mu);  // null once the watch is going
  // Whom the queue's waiter is for: dropped, the waiter leaves the queue.
  std::shared_ptr<void> waiting GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;  // the watch ended before its read began: it takes no turn
};

// Passes the store watch's ready notifications on to the watch's turns
// until the watch lets go; held by the store client's queue, which may call
// it after the watch is gone.
class Waker {
 public:
  explicit Waker(cache::SerialTurns* turns) : turns_(turns) {}
  void Wake() {
    base::MutexLock l(mu_);
    if (turns_ != nullptr) turns_->Wake();
  }
  void Clear() {
    base::MutexLock l(mu_);
    turns_ = nullptr;
  }

 private:
  base::Mutex mu_;
  cache::SerialTurns* turns_ GUARDED_BY(mu_);
};

// One watch, in turns on the delivery pool: a turn takes what the store
// client buffered, decodes, filters and hands it over until the queue is
// full or nothing is left, so an idle watch holds no thread, nor one whose
// reader takes nothing (the reader's next take wakes a turn). Only the first
// read of the present state runs on the read pool; while it runs no turn
// does, which keeps the order. A stalled hand-over leaves the store client's
// buffer to fill, and the client then pauses this watch alone at the store.
class WatchChan {
 public:
  WatchChan(std::shared_ptr<clientv3::Client> client, std::shared_ptr<const runtime::Codec> codec,
            const storage::Versioner* versioner, value::TransformerPtr transformer, const Context& parent,
            std::string key, uint64_t rev, bool recursive, const SelectionPredicate& pred)
      : client_(std::move(client)),
        codec_(std::move(codec)),
        versioner_(versioner),
        transformer_(std::move(transformer)),
        key_(std::move(key)),
        initial_rev_(static_cast<int64_t>(rev)),
        recursive_(recursive) {
    if (!pred.Empty()) filter_ = SimpleFilter(pred);
    auto [ctx, cancel] = request::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    cc_.emplace(ctx_);
    // Once the watch ends, no put waits any longer, and a turn closes it.
    on_done_.emplace(ctx_.Done(), std::function<void()>([this] {
                       result_.Abandon();
                       waker_->Wake();
                     }));
    Start();
  }

  // Waits for the watch's work under way; the watch ends if it has not.
  // A read still waiting for its turn does not start.
  ~WatchChan() {
    cancel_();
    if (read_turn_) {
      base::MutexLock t(read_turn_->mu);
      read_turn_->chan = nullptr;
    }
    {
      base::MutexLock l(mu_);
      cv_.Wait(l, [&]() REQUIRES(mu_) { return !busy_; });
    }
    std::shared_ptr<ReadTurn> turn;
    {
      // A turn under way may look at it (LeaveQueueIfEnded).
      base::MutexLock l(mu_);
      turn = std::move(read_turn_);
    }
    turn.reset();  // its waiter goes with it
    waker_->Clear();
    turns_.Close();
    base::MutexLock l(mu_);
    if (!done_) FinishLocked();
  }

  mwatch::Queue<mwatch::Event>& Result() { return result_; }
  void Cancel() { cancel_(); }

 private:
  // Up to this many store responses or initial objects in one turn, so a
  // busy watch leaves the delivery threads to the others now and then.
  static constexpr int kTurnBudget = 64;

  // From a revision the store watch opens at once; from 0 the present state
  // is read first, on the read pool, in a turn of whom the watch is for
  // (waiting for one holds no thread).
  void Start() {
    {
      base::MutexLock l(mu_);
      if (initial_rev_ != 0) {
        OpenLocked();
        return;
      }
      queued_ = true;
      read_turn_ = std::make_shared<ReadTurn>(ReadOwner(ctx_), this);
    }
    base::MutexLock t(read_turn_->mu);
    if (read_turn_->ended) return;
    if (TakeOrWait(read_turn_) && !BeginRead()) read_turn_->turn.Give(1);
  }

  // A watch that ended (its time-out, its client gone, the request's end)
  // while its read waited for a turn leaves the queue now, holding no place
  // there, and its turn then ends its stream as any stopped watch's: not
  // once the reads queued before it are done.
  void LeaveQueueIfEnded() {
    if (ctx_.Err().ok()) return;
    std::shared_ptr<ReadTurn> t;
    {
      base::MutexLock l(mu_);
      if (!queued_ || !read_turn_) return;
      t = read_turn_;
    }
    base::MutexLock tl(t->mu);
    t->ended = true;
    t->waiting.reset();
    // A read begins under the turn's lock: queued_ still set, none will.
    base::MutexLock l(mu_);
    queued_ = false;
  }

  // A place of the owner's, or else a wait for one; true when taken.
  static bool TakeOrWait(const std::shared_ptr<ReadTurn>& t) REQUIRES(t->mu) {
    if (t->turn.TryTake(1) == base::Shares::Met::kNone) return true;
    // The wake runs wherever the place came free, maybe under a lock: it
    // only posts.
    std::weak_ptr<ReadTurn> weak = t;
    t->waiting = std::make_shared<char>(0);
    t->turn.WhenFits(1, std::weak_ptr<void>(t->waiting), [weak] {
      if (!ReadPool().TrySubmit([weak] { TurnCame(weak); })) {
        base::LogError("no thread to read the present state on: a watch's turn was lost");
      }
    });
    return false;
  }

  // On the read pool, once a place came free.
  static void TurnCame(const std::weak_ptr<ReadTurn>& weak) {
    auto t = weak.lock();
    if (!t) return;
    base::MutexLock l(t->mu);
    if (!t->chan || t->ended) return t->turn.PassRoom();
    if (t->turn.TryTake(1) != base::Shares::Met::kNone) {
      // Another of the owner's took the place first.
      t->turn.PassRoom();
      (void)TakeOrWait(t);
      return;
    }
    if (!t->chan->BeginRead()) t->turn.Give(1);
  }

  // In the turn: the read goes to the pool. False (and the watch ended)
  // when the pool takes no task.
  bool BeginRead() {
    base::MutexLock l(mu_);
    queued_ = false;
    busy_ = true;
    if (ReadPool().TrySubmit([this] { ReadPresent(); })) return true;
    busy_ = false;
    EndLocked(base::Internal("no thread to read the present state on"));
    turns_.Wake();
    return false;
  }

  // The read is over: the turn goes to the next (before busy_ is cleared,
  // after which the watch may be gone).
  void GiveTurn() {
    base::MutexLock t(read_turn_->mu);
    read_turn_->turn.Give(1);
  }

  // The read goes through the store's answer-later form: a member of this
  // process answers without a thread waiting for it (a lone leader reads at
  // once, here), so the read is work within the pool's budget, never a wait
  // that starts a thread past it. Where the calls go over the connection,
  // the read waits here, on another server's work only.
  void ReadPresent() {
    // A watch that ended while its read queued (its client gone) costs the
    // store nothing: the next turn closes it.
    if (!ctx_.Err().ok()) {
      GiveTurn();
      base::MutexLock l(mu_);
      busy_ = false;
      turns_.Wake();
      cv_.NotifyAll();
      return;
    }
    clientv3::OpOptions opts;
    if (recursive_) opts.push_back(clientv3::WithPrefix());
    auto txn = client_->kv().NewTxn(cc_->get());
    txn->Then({clientv3::OpGet(key_, opts)});
    base::WorkerPool::WaitsOnOthers remote;
    txn->CommitAsync([this](base::Result<clientv3::TxnResponse> read) {
      // The answer may come on the member's thread, which must not wait:
      // the rest (the store watch's opening) then runs on the read pool.
      auto rest = [this, read = std::make_shared<base::Result<clientv3::TxnResponse>>(std::move(read))] {
        TakePresent(std::move(*read));
      };
      if (base::WorkerPool::Current() == &ReadPool() || !ReadPool().TrySubmit(rest)) rest();
    });
  }

  void TakePresent(base::Result<clientv3::TxnResponse> read) {
    GiveTurn();
    Error err;
    std::deque<RawEvent> initial;
    if (!read.ok()) {
      err = cc_->Map(read.status());
      base::LogError("failed to sync with latest state: {}", err.Text());
    } else {
      for (auto& kv : *read->mutable_responses(0)->mutable_response_range()->mutable_kvs()) {
        initial.push_back(RawEvent{std::move(*kv.mutable_key()), std::move(*kv.mutable_value()), "",
                                   kv.mod_revision(), false, true});
      }
    }
    base::MutexLock l(mu_);
    raw_ = std::move(initial);
    if (err) {
      EndLocked(err);
    } else {
      initial_rev_ = read->responses(0).response_range().header().revision();
      OpenLocked();
    }
    busy_ = false;
    // Under the lock: once it is released the watch may be gone.
    turns_.Wake();
    cv_.NotifyAll();
  }

  // Opens the store watch after initial_rev_; its responses wake turns.
  void OpenLocked() REQUIRES(mu_) {
    clientv3::OpOptions opts{clientv3::WithRev(initial_rev_ + 1), clientv3::WithPrevKV()};
    if (recursive_) opts.push_back(clientv3::WithPrefix());
    ch_ = client_->watcher().Watch(cc_->get(), key_, opts);
    ch_->SetOnReady([w = waker_] { w->Wake(); });
  }

  bool Turn() {
    base::MutexLock l(mu_);
    if (busy_ || queued_ || done_) return false;
    for (int n = 0; n < kTurnBudget; ++n) {
      if (!ctx_.Err().ok()) {
        FinishLocked();
        return false;
      }
      if (!pending_.empty()) {
        if (!OfferLocked()) return false;
        continue;
      }
      if (ending_) {
        FinishLocked();
        return false;
      }
      if (!raw_.empty()) {
        RawEvent r = std::move(raw_.front());
        raw_.pop_front();
        TakeLocked(r);
        continue;
      }
      bool ended = false;
      std::optional<clientv3::WatchResponse> resp = ch_ ? ch_->TryNext(&ended) : std::nullopt;
      if (!resp) {
        if (!ended && ch_ != nullptr) return false;  // the next response wakes a turn
        ending_ = true;
        continue;
      }
      if (base::Status st = resp->Err(); !st.ok()) {
        Error err = cc_->Map(st);
        base::LogError("watch chan error: {}", err.Text());
        EndLocked(err);
        continue;
      }
      for (const auto& e : resp->Events) {
        RawEvent r;
        r.key = e.kv().key();
        r.value = e.kv().value();
        r.rev = e.kv().mod_revision();
        r.is_deleted = e.type() == clientv3::Event::DELETE;
        r.is_created = e.type() == clientv3::Event::PUT && e.kv().create_revision() == e.kv().mod_revision();
        if (e.has_prev_kv()) r.prev_value = e.prev_kv().value();
        if (!TakeLocked(r)) break;
      }
    }
    return true;
  }

  // Decodes and filters one change into the events to hand over; false once
  // it ended the watch.
  bool TakeLocked(const RawEvent& e) REQUIRES(mu_) {
    Error err;
    std::optional<mwatch::Event> out = Transform(e, &err);
    if (err) {
      EndLocked(err);
      return false;
    }
    if (out) pending_.push_back(std::move(*out));
    return true;
  }

  // Hands the next event over; false when the queue is full (the reader's
  // next take wakes a turn: nothing waits meanwhile, so a reader that takes
  // nothing holds no thread) or gone (the watch ends).
  bool OfferLocked() REQUIRES(mu_) {
    switch (result_.Offer(pending_.front(), [w = waker_] { w->Wake(); })) {
      case mwatch::Queue<mwatch::Event>::OfferStatus::kQueued:
        pending_.pop_front();
        stalled_ = false;
        return true;
      case mwatch::Queue<mwatch::Event>::OfferStatus::kFull:
        if (!stalled_) {
          stalled_ = true;
          base::LogWarning(
              "Fast watcher, slow processing. Number of buffered events: {}.Probably caused by slow dispatching "
              "events to watchers",
              kOutgoingBufSize);
        }
        return false;
      case mwatch::Queue<mwatch::Event>::OfferStatus::kGone:
        break;
    }
    FinishLocked();
    return false;
  }

  // The first error ends the watch; it becomes the last event unless the
  // watch's own context ended, which is no news.
  void EndLocked(const Error& err) REQUIRES(mu_) {
    if (ending_) return;
    ending_ = true;
    if (ctx_.Err().ok()) pending_.push_back(ParseError(err));
  }

  void FinishLocked() REQUIRES(mu_) {
    done_ = true;
    cancel_();
    result_.Close();
  }

  // A stored value as an object at `rev`: decoded, its version set.
  Error DecodeObj(std::string_view data, int64_t rev, ObjectPtr* out) const {
    auto obj = runtime::Decode(*codec_, data);
    if (!obj.ok()) return obj.status();
    if (base::Status st = versioner_->UpdateObject(**obj, static_cast<uint64_t>(rev)); !st.ok()) {
      return base::Internal(fmt::format("failure to version api object ({}) {}: {}", rev, (*obj)->TypeName(),
                                        st.message()));
    }
    *out = std::move(*obj);
    return {};
  }

  Error PrepareObject(std::string_view stored, const std::string& key, int64_t rev, ObjectPtr* out) const {
    auto from = transformer_->TransformFromStorage(stored, value::DefaultContext(key));
    if (!from.ok()) return from.status();
    return DecodeObj(from->Data, rev, out);
  }

  // The current object (none for a deletion) and the previous one, which
  // is decoded only where it decides the event: for a deletion, or under a
  // filter. Both carry the change's revision.
  Error PrepareObjs(const RawEvent& e, ObjectPtr* cur, ObjectPtr* prev) const {
    if (!e.is_deleted) {
      if (Error err = PrepareObject(e.value, e.key, e.rev, cur)) return err;
    }
    if (!e.prev_value.empty() && (e.is_deleted || filter_)) return PrepareObject(e.prev_value, e.key, e.rev, prev);
    return {};
  }

  std::optional<mwatch::Event> Transform(const RawEvent& e, Error* failed) {
    ObjectPtr cur, prev;
    if (Error err = PrepareObjs(e, &cur, &prev)) {
      base::LogError("failed to prepare current and previous objects: {}", err.Text());
      *failed = err;
      return std::nullopt;
    }
    auto passes = [&](const ObjectPtr& o) { return o != nullptr && (!filter_ || filter_(*o)); };
    if (e.is_deleted) {
      if (prev == nullptr) {
        // Without the earlier state there is nothing to report; the consumer
        // has to start again from a list.
        *failed = base::Internal(fmt::format("deletion of {} at revision {} came without its previous value",
                                             base::strings::Quote(e.key), e.rev));
        return std::nullopt;
      }
      if (!passes(prev)) return std::nullopt;
      return mwatch::Event{std::string(mwatch::kDeleted), prev};
    }
    if (e.is_created) {
      if (!passes(cur)) return std::nullopt;
      return mwatch::Event{std::string(mwatch::kAdded), cur};
    }
    if (!filter_) return mwatch::Event{std::string(mwatch::kModified), cur};
    bool cur_passes = passes(cur), prev_passes = passes(prev);
    if (cur_passes && prev_passes) return mwatch::Event{std::string(mwatch::kModified), cur};
    if (cur_passes) return mwatch::Event{std::string(mwatch::kAdded), cur};
    if (prev_passes) return mwatch::Event{std::string(mwatch::kDeleted), prev};
    return std::nullopt;
  }

  static mwatch::Event ParseError(const Error& err) {
    metav1::Status s;
    s.Status_ = "Failure";
    s.Message = err.Text();
    const base::Status* st = err.status();
    if (st != nullptr && base::Is(*st, rpctypes::kErrGRPCCompacted)) {
      s.Code = 410;
      s.Reason = "Expired";
    } else {
      s.Code = 500;
      s.Reason = "InternalError";
    }
    return mwatch::Event{std::string(mwatch::kError), runtime::MakeObject(std::move(s))};
  }

  std::shared_ptr<clientv3::Client> client_;
  std::shared_ptr<const runtime::Codec> codec_;
  const storage::Versioner* versioner_;
  value::TransformerPtr transformer_;
  const std::string key_;
  int64_t initial_rev_;  // where the present state was read (under mu_); the store watch follows
  const bool recursive_;
  FilterFunc filter_;  // none: everything passes

  Context ctx_;
  request::CancelFunc cancel_;
  std::optional<ClientContext> cc_;
  mwatch::Queue<mwatch::Event> result_{kOutgoingBufSize};
  cache::SerialTurns turns_{[this] {
    LeaveQueueIfEnded();
    return Turn();
  }};
  const std::shared_ptr<Waker> waker_ = std::make_shared<Waker>(&turns_);

  base::Mutex mu_;
  base::CondVar cv_;  // busy_ cleared
  bool busy_ GUARDED_BY(mu_) = false;  // the read of the present state under way; no turn works meanwhile
  bool queued_ GUARDED_BY(mu_) = false;  // the read waits for its turn; no turn works meanwhile either
  // The read's place in ReadTurns (from 0 only): set by Start under mu_,
  // dropped last under mu_; read without it only while the watch reads.
  std::shared_ptr<ReadTurn> read_turn_;
  bool ending_ GUARDED_BY(mu_) = false;  // nothing more is read; pending_ holds the last events
  bool done_ GUARDED_BY(mu_) = false;    // the result queue is closed
  bool stalled_ GUARDED_BY(mu_) = false;  // the result queue was full at the last hand-over
  std::deque<RawEvent> raw_ GUARDED_BY(mu_);  // the present state, not yet decoded
  clientv3::WatchChan ch_ GUARDED_BY(mu_);
  std::deque<mwatch::Event> pending_ GUARDED_BY(mu_);  // decoded, waiting for room
  // Last: released first, before what it touches.
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
};

// What the caller holds: dropping it stops the watch and waits for its
// work under way. It tells when it has events, so a server serves it
// without a thread of its own.
class WatchHandle final : public mwatch::Interface, public mwatch::Notifier {
 public:
  explicit WatchHandle(std::unique_ptr<WatchChan> wc) : wc_(std::move(wc)) {}
  mwatch::Queue<mwatch::Event>& ResultChan() override { return wc_->Result(); }
  void Stop() override { wc_->Cancel(); }
  void SetReady(std::function<void()> ready) override { wc_->Result().SetOnReady(std::move(ready)); }

 private:
  std::unique_ptr<WatchChan> wc_;
};

}  // namespace

WatchPtr Watcher::Watch(const Context& ctx, std::string key, uint64_t rev, bool recursive,
                        const SelectionPredicate& pred) const {
  if (recursive && (key.empty() || key.back() != '/')) key += "/";
  return std::make_shared<WatchHandle>(std::make_unique<WatchChan>(client_, codec_, versioner_, transformer_, ctx,
                                                                   std::move(key), rev, recursive, pred));
}

}  // namespace unicorv::server::storage::hoard3
