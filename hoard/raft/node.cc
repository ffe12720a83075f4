#include "hoard/raft/node.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::hoard::raft {

using namespace raftpb;

base::Status Context::Err() const {
  if (token_.stop_requested()) return base::Cancelled("context canceled");
  if (deadline_ && Clock::now() >= *deadline_) return base::DeadlineExceeded("context deadline exceeded");
  return base::OkStatus();
}

bool Ready::ContainsUpdates() const {
  return SoftState.has_value() || !IsEmptyHardState(HardState) || !IsEmptySnap(Snapshot) ||
         !Entries.empty() || !CommittedEntries.empty() || !Messages.empty() || !ReadStates.empty();
}

namespace {

constexpr int kTickCapacity = 128;
// Bounds on the proposals stepped at once, so that one step (and the
// message a follower forwards) stays small.
constexpr size_t kMaxPropBatch = 1024;
constexpr size_t kMaxPropBatchBytes = 1 << 20;

bool IsLocalMsg(MessageType t) {
  return t == MsgHup || t == MsgBeat || t == MsgUnreachable || t == MsgSnapStatus ||
         t == MsgCheckQuorum;
}

bool IsResponseMsg(MessageType t) {
  return t == MsgAppResp || t == MsgVoteResp || t == MsgHeartbeatResp || t == MsgUnreachable ||
         t == MsgPreVoteResp;
}

// A value handed to the loop; the caller waits on it.
// Each waiter has its own condition variable, so that the loop wakes only the
// caller concerned rather than every waiting proposer.
struct Handoff;

// The waiters of one proposal batch, woken as a binary tree: the loop wakes
// the first and each woken waiter wakes the two after it, so the loop makes
// one wake-up call per batch and the others run on the waiters' threads.
struct WakeTree {
  std::vector<std::shared_ptr<Handoff>> waiters;
  void WakeChildren(size_t i) const;
};

struct Handoff {
  base::CondVar cv;
  Message m;
  bool taken = false;  // under the node's lock
  // A proposal's caller waits on its own lock rather than the node's, so
  // that the waiters of a batch do not queue on the node's lock as they wake.
  base::Mutex mu;
  bool processed = false;  // proposals: under mu
  bool gone = false;  // its caller gave up before the verdict; under mu
  base::Status result;
  // Asynchronous proposals: the caller's context and where the verdict goes.
  Context ctx;
  std::function<void(const base::Status&)> done;
  // Set with processed; the woken caller moves it out, which breaks the
  // cycle through the tree.
  std::shared_ptr<const WakeTree> tree;
  size_t tree_index = 0;
};

void WakeTree::WakeChildren(size_t i) const {
  for (size_t c = 2 * i + 1; c <= 2 * i + 2 && c < waiters.size(); ++c) waiters[c]->cv.NotifyAll();
}

struct ConfHandoff {
  base::CondVar cv;
  ConfChange cc;
  bool taken = false;
  bool answered = false;
  ConfState cs;
};

struct StatusHandoff {
  base::CondVar cv;
  bool answered = false;
  raft::Status status;
};

class NodeImpl : public Node {
 public:
  explicit NodeImpl(std::unique_ptr<Raft> r) : raft_(std::move(r)), logger_(raft_->logger) {
    prev_soft_ = raft_->GetSoftState();
    NoteLeader();
    {
      base::MutexLock lock(mu_);
      has_ready_ = HasReady();
      accepting_props_ = props_accepted_;
    }
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }

  // The jthread joins the stopped loop.
  ~NodeImpl() override { Stop(); }

  void Advance() override;
  ConfState ApplyConfChange(const ConfChange& cc) override;
  base::Status Campaign(const Context& ctx) override {
    Message m;
    m.Type = MsgHup;
    return StepInternal(ctx, std::move(m));
  }
  base::Status Propose(const Context& ctx, std::string data) override {
    Message m;
    m.Type = MsgProp;
    m.Entries.push_back(Entry{.Data = std::move(data)});
    return StepInternal(ctx, std::move(m));
  }
  void ProposeAsync(const Context& ctx, std::string data,
                    std::function<void(const base::Status&)> done) override;
  base::Status ProposeConfChange(const Context& ctx, const ConfChange& cc) override {
    Message m;
    m.Type = MsgProp;
    m.Entries.push_back(Entry{.Type = EntryConfChange, .Data = cc.Marshal()});
    return StepInternal(ctx, std::move(m));
  }
  base::Status ReadIndex(const Context& ctx, std::string rctx) override {
    Message m;
    m.Type = MsgReadIndex;
    m.Entries.push_back(Entry{.Data = std::move(rctx)});
    return StepInternal(ctx, std::move(m));
  }
  base::Result<raft::Ready> Ready(const Context& ctx) override;
  void ReportSnapshot(uint64_t id, SnapshotStatus status) override {
    Message m;
    m.Type = MsgSnapStatus;
    m.From = id;
    m.Reject = status == SnapshotFailed;
    (void)StepInternal(Context(), std::move(m));
  }
  void ReportUnreachable(uint64_t id) override {
    Message m;
    m.Type = MsgUnreachable;
    m.From = id;
    (void)StepInternal(Context(), std::move(m));
  }
  raft::Status Status() override;
  base::Status Step(const Context& ctx, Message m) override {
    // Local signals are raised only by the node itself.
    if (IsLocalMsg(m.Type)) return base::OkStatus();
    return StepInternal(ctx, std::move(m));
  }
  void Stop() override;
  void Tick() override;
  void TransferLeadership(const Context& ctx, uint64_t lead, uint64_t transferee) override {
    Message m;
    m.Type = MsgTransferLeader;
    m.From = transferee;
    m.To = lead;
    (void)StepInternal(ctx, std::move(m));
  }

 private:
  // Waits on cv_ until pred() holds, the node stopped or ctx is done. Returns
  // whether pred() held.
  template <typename Pred>
  bool WaitLocked(base::MutexLock& lock, base::CondVar& cv, const Context& ctx,
                  Pred pred) REQUIRES(mu_);
  void WakeAllLocked() REQUIRES(mu_);
  // Pushes a proposal. Only the first proposal of a batch wakes the loop,
  // which takes the whole queue; a wake-up per proposal would cost the loop
  // more than the step. The caller wakes it once mu_ is released, so that
  // the woken loop does not block on mu_ at once.
  bool PushProposalLocked(std::shared_ptr<Handoff> h) REQUIRES(mu_) {
    propc_.push_back(std::move(h));
    return propc_.size() == 1;
  }

  base::Status StepInternal(const Context& ctx, Message m);
  // A proposal: waits for the state machine's verdict.
  base::Status ProposeInternal(const Context& ctx, Message m);
  void Run(std::stop_token st);
  bool HasReady() const;
  // Builds the batch; the outbox and read states move into it.
  raft::Ready NewReady();
  raft::Status GetStatus() const;
  void ApplyConf(const ConfChange& cc);

  // The runner: one thread at a time drives the state machine, the loop or
  // a caller that found the node idle and does on its own thread what the
  // loop would have been woken for (a proposal, a batch for a waiting Ready
  // caller, an acknowledgement): each hand-off to the loop is a thread
  // wake-up on the write path. The role is taken and given back under mu_.
  bool AcquireLocked() REQUIRES(mu_) {
    if (running_ || stopped_ || thread_.get_stop_token().stop_requested()) return false;
    running_ = true;
    return true;
  }
  // Gives the role back; wakes the loop when something waits for it.
  void ReleaseLocked() REQUIRES(mu_);
  // Whether the loop has work. REQUIRES: no runner.
  bool LoopWorkLocked() const REQUIRES(mu_);
  // The rest needs the runner role.
  // Follows leader changes: proposals are taken only while a leader is known.
  void NoteLeader();
  // Moves the queued proposals (within the batch bounds) out of the queue.
  void TakeProposalsLocked(std::vector<std::shared_ptr<Handoff>>& batch,
                           std::vector<std::shared_ptr<Handoff>>& expired) REQUIRES(mu_);
  // Steps taken proposals and hands each its verdict.
  void StepProposals(std::vector<std::shared_ptr<Handoff>> batch, std::vector<std::shared_ptr<Handoff>> expired)
      EXCLUDES(mu_);
  void StepReceived(Message m);
  void DoAdvance();
  // The next batch for the Ready caller; REQUIRES: HasReady, no batch out.
  raft::Ready MakeReady();
  // What a caller holding the role runs: a requested acknowledgement, `m`,
  // the queued proposals when `props`, and a batch when `want` or a Ready
  // caller waits and one is due.
  std::optional<raft::Ready> RunInline(std::optional<Message> m, bool props, bool want) EXCLUDES(mu_);
  // Gives the role back after RunInline, handing its batch to the waiting
  // Ready caller.
  void FinishInline(std::optional<raft::Ready> rd) EXCLUDES(mu_);

  // Touched only by the runner.
  std::unique_ptr<Raft> raft_;
  raft::Logger* logger_;
  SoftState prev_soft_;
  HardState prev_hard_;
  bool advance_outstanding_ = false;
  bool props_accepted_ = false;
  uint64_t last_lead_ = None;
  // Index and term of the outstanding batch's last entry, when it had any.
  bool has_pending_last_ = false;
  uint64_t pending_index_ = 0;
  uint64_t pending_term_ = 0;
  uint64_t pending_snap_ = 0;

  base::Mutex mu_;
  base::CondVar loop_cv_;  // wakes the loop
  base::CondVar ready_cv_;    // wakes the Ready caller
  base::CondVar stop_cv_;     // wakes Stop callers
  std::deque<std::shared_ptr<Handoff>> propc_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Handoff>> recvc_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<ConfHandoff>> confc_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<StatusHandoff>> statusc_ GUARDED_BY(mu_);
  int ticks_ GUARDED_BY(mu_) = 0;
  int ready_waiters_ GUARDED_BY(mu_) = 0;
  std::optional<raft::Ready> ready_slot_ GUARDED_BY(mu_);
  bool batch_out_ GUARDED_BY(mu_) = false;  // taken by Ready, not yet advanced
  bool advance_requested_ GUARDED_BY(mu_) = false;
  bool accepting_props_ GUARDED_BY(mu_) = false;  // mirror of props_accepted_
  bool stopped_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stopped_flag_{false};  // stopped_, for proposal waiters
  bool running_ GUARDED_BY(mu_) = false;    // a thread holds the runner role
  // A batch is due (and no batch is out); set by the runner as it leaves.
  bool has_ready_ GUARDED_BY(mu_) = false;

  std::jthread thread_;  // last: it starts after every member exists
};

template <typename Pred>
bool NodeImpl::WaitLocked(base::MutexLock& lock, base::CondVar& cv,
                          const Context& ctx, Pred pred) {
  auto done = [&]() REQUIRES(mu_) { return pred() || stopped_ || ctx.Done(); };
  if (ctx.deadline()) {
    cv.WaitUntil(lock, ctx.token(), *ctx.deadline(), done);
  } else {
    cv.Wait(lock, ctx.token(), done);
  }
  return pred();
}

void NodeImpl::WakeAllLocked() {
  for (auto& h : propc_) {
    base::MutexLock hl(h->mu);
    h->cv.NotifyAll();
  }
  for (auto& h : recvc_) h->cv.NotifyAll();
  for (auto& h : confc_) h->cv.NotifyAll();
  for (auto& h : statusc_) h->cv.NotifyAll();
  ready_cv_.NotifyAll();
  stop_cv_.NotifyAll();
}

namespace {
void EraseHandoff(std::deque<std::shared_ptr<Handoff>>& q, const std::shared_ptr<Handoff>& h) {
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (*it == h) {
      q.erase(it);
      return;
    }
  }
}
}  // namespace

base::Status NodeImpl::StepInternal(const Context& ctx, Message m) {
  if (m.Type == MsgProp) return ProposeInternal(ctx, std::move(m));
  bool run = false;
  if (m.Type == MsgReadIndex) {
    base::MutexLock lock(mu_);
    if (stopped_) return ErrNodeStopped();
    // A read index, on the linearizable read path, is stepped here when the
    // node is idle and no earlier message waits (messages keep their
    // order); other messages, from peers and elections, go to the loop.
    run = recvc_.empty() && AcquireLocked();
  }
  if (run) {
    FinishInline(RunInline(std::move(m), false, false));
    return base::OkStatus();
  }
  auto h = std::make_shared<Handoff>();
  h->m = std::move(m);
  base::MutexLock lock(mu_);
  if (stopped_) return ErrNodeStopped();
  recvc_.push_back(h);
  loop_cv_.NotifyAll();
  // Other messages wait only for the hand-off.
  if (WaitLocked(lock, h->cv, ctx, [&] { return h->taken; })) return base::OkStatus();
  if (!h->taken) EraseHandoff(recvc_, h);
  if (stopped_) return ErrNodeStopped();
  return ctx.Err();
}

base::Status NodeImpl::ProposeInternal(const Context& ctx, Message m) {
  auto h = std::make_shared<Handoff>();
  h->m = std::move(m);
  bool wake;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return ErrNodeStopped();
    wake = PushProposalLocked(h);
  }
  if (wake) loop_cv_.NotifyAll();
  // A proposal waits for the state machine's verdict, so that a dropped
  // proposal reaches its caller as an error.
  base::MutexLock hl(h->mu);
  auto done = [&] { return h->processed || stopped_flag_.load() || ctx.Done(); };
  if (ctx.deadline()) {
    h->cv.WaitUntil(hl, ctx.token(), *ctx.deadline(), done);
  } else {
    h->cv.Wait(hl, ctx.token(), done);
  }
  if (!h->processed) {
    // Giving up: settle under both locks whether the loop took it meanwhile.
    hl.Unlock();
    base::MutexLock lock(mu_);
    hl.Lock();
    if (!h->processed) {
      // The loop leaves callers that gave up out of the wake tree.
      h->gone = true;
      if (!h->taken) EraseHandoff(propc_, h);
      if (stopped_) return ErrNodeStopped();
      return ctx.Err();
    }
  }
  base::Status result = h->result;
  std::shared_ptr<const WakeTree> tree = std::move(h->tree);
  hl.Unlock();
  if (tree) tree->WakeChildren(h->tree_index);
  return result;
}

void NodeImpl::ProposeAsync(const Context& ctx, std::string data,
                            std::function<void(const base::Status&)> done) {
  auto h = std::make_shared<Handoff>();
  h->m.Type = MsgProp;
  h->m.Entries.push_back(Entry{.Data = std::move(data)});
  h->ctx = ctx;
  h->done = std::move(done);
  {
    base::MutexLock lock(mu_);
    if (!stopped_ && !ctx.Done()) {
      bool first = PushProposalLocked(std::move(h));
      // The Raft loop waits for a batch and no one drives the node: the
      // proposal (with any queued) is stepped and its batch handed over here.
      if (ready_waiters_ > 0 && AcquireLocked()) {
        lock.Unlock();
        FinishInline(RunInline(std::nullopt, true, false));
        return;
      }
      // A runner looks at the queue as it leaves, and while a batch is out
      // its acknowledgement steps the queue: the loop need not be woken.
      bool wake = first && !running_ && !batch_out_ && !advance_requested_;
      lock.Unlock();
      if (wake) loop_cv_.NotifyAll();
      return;
    }
  }
  h->done(ctx.Done() ? ctx.Err() : ErrNodeStopped());
}

base::Result<raft::Ready> NodeImpl::Ready(const Context& ctx) {
  bool run = false;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return ErrNodeStopped();
    run = !ready_slot_ && AcquireLocked();
  }
  if (run) {
    // The proposals queued while the last batch was written join this one
    // without waking the loop.
    std::optional<raft::Ready> rd = RunInline(std::nullopt, true, true);
    base::MutexLock lock(mu_);
    if (rd) batch_out_ = true;
    ReleaseLocked();
    if (rd) return std::move(*rd);
  }
  base::MutexLock lock(mu_);
  if (stopped_) return ErrNodeStopped();
  ++ready_waiters_;
  loop_cv_.NotifyAll();
  bool ok = WaitLocked(lock, ready_cv_, ctx, [&]() REQUIRES(mu_) { return ready_slot_.has_value(); });
  --ready_waiters_;
  if (ok) {
    raft::Ready rd = std::move(*ready_slot_);
    ready_slot_.reset();
    batch_out_ = true;
    return rd;
  }
  if (stopped_) return ErrNodeStopped();
  return ctx.Err();
}

void NodeImpl::Advance() {
  {
    base::MutexLock lock(mu_);
    if (stopped_ || !batch_out_) return;
    batch_out_ = false;
    advance_requested_ = true;
    if (!AcquireLocked()) {
      lock.Unlock();
      loop_cv_.NotifyAll();
      return;
    }
  }
  // The proposals queued while the batch was out are stepped here, as the
  // loop was not woken for them.
  FinishInline(RunInline(std::nullopt, true, false));
}

ConfState NodeImpl::ApplyConfChange(const ConfChange& cc) {
  auto h = std::make_shared<ConfHandoff>();
  h->cc = cc;
  base::MutexLock lock(mu_);
  if (stopped_) return ConfState{};
  confc_.push_back(h);
  loop_cv_.NotifyAll();
  if (!WaitLocked(lock, h->cv, Context(), [&] { return h->answered; })) return ConfState{};
  return h->cs;
}

raft::Status NodeImpl::Status() {
  auto h = std::make_shared<StatusHandoff>();
  base::MutexLock lock(mu_);
  if (stopped_) return raft::Status{};
  statusc_.push_back(h);
  loop_cv_.NotifyAll();
  if (!WaitLocked(lock, h->cv, Context(), [&] { return h->answered; })) return raft::Status{};
  return h->status;
}

void NodeImpl::Tick() {
  base::MutexLock lock(mu_);
  if (stopped_) return;
  if (ticks_ >= kTickCapacity) {
    logger_->Warning("A tick missed to fire. Node blocks too long!");
    return;
  }
  ++ticks_;
  loop_cv_.NotifyAll();
}

void NodeImpl::Stop() {
  thread_.request_stop();
  base::MutexLock lock(mu_);
  stop_cv_.Wait(lock, [&]() REQUIRES(mu_) { return stopped_; });
}

bool NodeImpl::HasReady() const {
  const Raft& r = *raft_;
  if (!(r.GetSoftState() == prev_soft_)) return true;
  HardState hs = r.GetHardState();
  if (!IsEmptyHardState(hs) && !(hs == prev_hard_)) return true;
  if (r.raftLog->unstable.snapshot) return true;
  return !r.msgs.empty() || !r.raftLog->UnstableEntries().empty() || r.raftLog->HasNextEnts() ||
         !r.readStates.empty();
}

raft::Ready NodeImpl::NewReady() {
  Raft& r = *raft_;
  raft::Ready rd;
  rd.Entries = r.raftLog->UnstableEntries();
  rd.CommittedEntries = r.raftLog->NextEnts();
  rd.Messages = std::move(r.msgs);
  r.msgs.clear();
  SoftState soft = r.GetSoftState();
  if (!(soft == prev_soft_)) rd.SoftState = soft;
  HardState hs = r.GetHardState();
  if (!(hs == prev_hard_)) rd.HardState = hs;
  if (r.raftLog->unstable.snapshot) rd.Snapshot = *r.raftLog->unstable.snapshot;
  rd.ReadStates = std::move(r.readStates);
  r.readStates.clear();
  return rd;
}

raft::Status NodeImpl::GetStatus() const {
  const Raft& r = *raft_;
  raft::Status s;
  s.ID = r.id;
  s.Term = r.Term;
  s.Vote = r.Vote;
  s.Commit = r.raftLog->committed;
  s.Lead = r.lead;
  s.RaftState = r.state;
  s.Applied = r.raftLog->applied;
  if (r.state == StateLeader) {
    for (const auto& [id, pr] : r.prs) s.Progress.emplace(id, pr);
  }
  return s;
}

void NodeImpl::ApplyConf(const ConfChange& cc) {
  if (cc.NodeID == None) {
    raft_->ResetPendingConf();
    return;
  }
  switch (cc.Type) {
    case ConfChangeAddNode:
      raft_->AddNode(cc.NodeID);
      break;
    case ConfChangeRemoveNode:
      // A member that removed itself takes no more proposals until it sees a
      // leader change.
      if (cc.NodeID == raft_->id) props_accepted_ = false;
      raft_->RemoveNode(cc.NodeID);
      break;
    case ConfChangeUpdateNode:
      raft_->ResetPendingConf();
      break;
    default:
      logger_->Panic("unexpected conf type");
  }
}

void NodeImpl::NoteLeader() {
  if (raft_->lead == last_lead_) return;
  if (raft_->lead != None) {
    if (last_lead_ == None) {
      logger_->Infof("raft.node: {:x} elected leader {:x} at term {}", raft_->id, raft_->lead, raft_->Term);
    } else {
      logger_->Infof("raft.node: {:x} changed leader from {:x} to {:x} at term {}", raft_->id, last_lead_,
                     raft_->lead, raft_->Term);
    }
    props_accepted_ = true;
  } else {
    logger_->Infof("raft.node: {:x} lost leader {:x} at term {}", raft_->id, last_lead_, raft_->Term);
    props_accepted_ = false;
  }
  last_lead_ = raft_->lead;
}

bool NodeImpl::LoopWorkLocked() const {
  return (accepting_props_ && !propc_.empty()) || !recvc_.empty() || !confc_.empty() || ticks_ > 0 ||
         (has_ready_ && ready_waiters_ > 0 && !ready_slot_) || advance_requested_ || !statusc_.empty();
}

void NodeImpl::ReleaseLocked() {
  NoteLeader();
  has_ready_ = !advance_outstanding_ && HasReady();
  accepting_props_ = props_accepted_;
  running_ = false;
  if (LoopWorkLocked() || thread_.get_stop_token().stop_requested()) loop_cv_.NotifyAll();
}

void NodeImpl::TakeProposalsLocked(std::vector<std::shared_ptr<Handoff>>& batch,
                                   std::vector<std::shared_ptr<Handoff>>& expired) {
  size_t bytes = 0;
  while (!propc_.empty() && batch.size() < kMaxPropBatch && bytes < kMaxPropBatchBytes) {
    auto h = std::move(propc_.front());
    propc_.pop_front();
    h->taken = true;
    if (h->done && h->ctx.Done()) {
      expired.push_back(std::move(h));
      continue;
    }
    for (const Entry& e : h->m.Entries) bytes += e.Data ? e.Data->size() : 0;
    batch.push_back(std::move(h));
  }
}

void NodeImpl::StepProposals(std::vector<std::shared_ptr<Handoff>> batch,
                             std::vector<std::shared_ptr<Handoff>> expired) {
  // Every taken proposal goes into one step: the state machine's verdict
  // depends only on its state, which no entry of the batch changes, so each
  // proposer gets the verdict it would have got alone, and the log takes the
  // entries in queue order, which keeps each proposer's order.
  for (auto& h : expired) h->done(h->ctx.Err());
  if (batch.empty()) return;
  Message m;
  m.Type = MsgProp;
  m.From = raft_->id;
  for (auto& h : batch) {
    for (Entry& e : h->m.Entries) m.Entries.push_back(std::move(e));
  }
  base::Status result = raft_->Step(std::move(m));
  auto tree = std::make_shared<WakeTree>();
  tree->waiters.reserve(batch.size());
  {
    // The node's lock keeps callers from giving up while the tree forms
    // (that takes both locks), so every member of the tree sees its verdict
    // and wakes its part.
    base::MutexLock lock(mu_);
    for (auto& h : batch) {
      if (h->done) continue;
      base::MutexLock hl(h->mu);
      if (h->gone) continue;
      h->tree_index = tree->waiters.size();
      tree->waiters.push_back(h);
    }
    // Children first: a waiter that sees its verdict early wakes its
    // children at once, so theirs must already be set.
    for (auto it = tree->waiters.rbegin(); it != tree->waiters.rend(); ++it) {
      Handoff* h = it->get();
      base::MutexLock hl(h->mu);
      h->processed = true;
      h->result = result;
      h->tree = tree;
    }
  }
  // The tree keeps the hand-offs alive.
  if (!tree->waiters.empty()) tree->waiters[0]->cv.NotifyAll();
  for (auto& h : batch) {
    if (h->done) h->done(result);
  }
}

void NodeImpl::StepReceived(Message m) {
  // Responses from non-members are stale or forged; drop them.
  if (IsResponseMsg(m.Type) && !raft_->prs.count(m.From)) return;
  (void)raft_->Step(std::move(m));
}

void NodeImpl::DoAdvance() {
  if (prev_hard_.Commit != 0) raft_->raftLog->AppliedTo(prev_hard_.Commit);
  if (has_pending_last_) {
    raft_->raftLog->StableTo(pending_index_, pending_term_);
    has_pending_last_ = false;
  }
  raft_->raftLog->StableSnapTo(pending_snap_);
  advance_outstanding_ = false;
}

raft::Ready NodeImpl::MakeReady() {
  raft::Ready rd = NewReady();
  if (rd.SoftState) prev_soft_ = *rd.SoftState;
  if (!rd.Entries.empty()) {
    has_pending_last_ = true;
    pending_index_ = rd.Entries.back().Index;
    pending_term_ = rd.Entries.back().Term;
  }
  if (!IsEmptyHardState(rd.HardState)) prev_hard_ = rd.HardState;
  if (!IsEmptySnap(rd.Snapshot)) pending_snap_ = rd.Snapshot.Metadata.Index;
  advance_outstanding_ = true;
  return rd;
}

std::optional<raft::Ready> NodeImpl::RunInline(std::optional<Message> m, bool props, bool want) {
  // An acknowledgement first: what is handed over after it must find the
  // batch acknowledged.
  bool advance;
  {
    base::MutexLock lock(mu_);
    advance = std::exchange(advance_requested_, false);
  }
  if (advance) DoAdvance();
  if (m) {
    StepReceived(std::move(*m));
    NoteLeader();
  }
  std::vector<std::shared_ptr<Handoff>> batch, expired;
  {
    base::MutexLock lock(mu_);
    accepting_props_ = props_accepted_;
    if (props && accepting_props_) TakeProposalsLocked(batch, expired);
    want = want || (ready_waiters_ > 0 && !ready_slot_);
  }
  StepProposals(std::move(batch), std::move(expired));
  if (want && !advance_outstanding_ && HasReady()) return MakeReady();
  return std::nullopt;
}

void NodeImpl::FinishInline(std::optional<raft::Ready> rd) {
  const bool handed = rd.has_value();
  {
    base::MutexLock lock(mu_);
    if (handed) ready_slot_ = std::move(rd);
    ReleaseLocked();
  }
  if (handed) ready_cv_.NotifyAll();
}

void NodeImpl::Run(std::stop_token st) {
  std::mt19937_64 rng(std::random_device{}());
  enum Source { kProp, kRecv, kConf, kTick, kReady, kAdvance, kStatus };

  while (true) {
    Source chosen;
    std::vector<std::shared_ptr<Handoff>> batch, expired;
    std::shared_ptr<Handoff> recv;
    std::shared_ptr<ConfHandoff> conf;
    std::shared_ptr<StatusHandoff> status;
    {
      base::MutexLock lock(mu_);
      Source options[7];
      int n = 0;
      auto collect = [&]() REQUIRES(mu_) {
        n = 0;
        if (running_) return false;
        if (accepting_props_ && !propc_.empty()) options[n++] = kProp;
        if (!recvc_.empty()) options[n++] = kRecv;
        if (!confc_.empty()) options[n++] = kConf;
        if (ticks_ > 0) options[n++] = kTick;
        if (has_ready_ && ready_waiters_ > 0 && !ready_slot_) options[n++] = kReady;
        if (advance_requested_) options[n++] = kAdvance;
        if (!statusc_.empty()) options[n++] = kStatus;
        return n > 0;
      };
      loop_cv_.Wait(lock, st, collect);
      if (st.stop_requested()) {
        // A caller driving the node finishes first.
        loop_cv_.Wait(lock, [&]() REQUIRES(mu_) { return !running_; });
        stopped_ = true;
        stopped_flag_ = true;
        WakeAllLocked();
        // No proposal is stepped any more: the asynchronous ones learn it here.
        std::vector<std::shared_ptr<Handoff>> async;
        for (auto& h : propc_) {
          if (h->done) async.push_back(h);
        }
        std::erase_if(propc_, [](const std::shared_ptr<Handoff>& h) { return h->done != nullptr; });
        lock.Unlock();
        for (auto& h : async) h->done(ErrNodeStopped());
        return;
      }
      running_ = true;
      // No input has priority over another, but for an acknowledgement, which
      // does not wait for the loop: what its caller hands over after it must
      // find the batch acknowledged, as it would had Advance waited.
      chosen = advance_requested_ ? kAdvance : options[rng() % static_cast<uint64_t>(n)];
      switch (chosen) {
        case kProp:
          TakeProposalsLocked(batch, expired);
          break;
        case kRecv:
          recv = recvc_.front();
          recvc_.pop_front();
          recv->taken = true;
          recv->cv.NotifyAll();
          break;
        case kConf:
          conf = confc_.front();
          confc_.pop_front();
          conf->taken = true;
          break;
        case kTick:
          --ticks_;
          break;
        case kAdvance:
          advance_requested_ = false;
          break;
        case kStatus:
          status = statusc_.front();
          statusc_.pop_front();
          break;
        case kReady:
          break;
      }
    }
    std::optional<raft::Ready> rd;
    ConfState cs;
    raft::Status stat;
    switch (chosen) {
      case kProp:
        StepProposals(std::move(batch), std::move(expired));
        break;
      case kRecv:
        StepReceived(std::move(recv->m));
        break;
      case kConf:
        ApplyConf(conf->cc);
        cs.Nodes = raft_->Nodes();
        break;
      case kTick:
        raft_->Tick();
        break;
      case kReady:
        rd = MakeReady();
        break;
      case kAdvance:
        DoAdvance();
        break;
      case kStatus:
        stat = GetStatus();
        break;
    }
    {
      base::MutexLock lock(mu_);
      if (conf) {
        conf->cs = std::move(cs);
        conf->answered = true;
        conf->cv.NotifyAll();
      }
      if (status) {
        status->status = std::move(stat);
        status->answered = true;
        status->cv.NotifyAll();
      }
      if (rd) ready_slot_ = std::move(rd);
      ReleaseLocked();
    }
    // Woken after the lock is released, so it does not block on it at once.
    if (chosen == kReady) ready_cv_.NotifyAll();
  }
}

}  // namespace

std::unique_ptr<Node> StartNode(Config c, const std::vector<Peer>& peers) {
  auto r = std::make_unique<Raft>(std::move(c));
  // The bootstrap configuration entries are committed at term 1.
  r->BecomeFollower(1, None);
  for (const Peer& p : peers) {
    ConfChange cc{.ID = 0, .Type = ConfChangeAddNode, .NodeID = p.ID, .Context = p.Context};
    Entry e{.Term = 1, .Index = r->raftLog->LastIndex() + 1, .Type = EntryConfChange,
            .Data = cc.Marshal()};
    r->raftLog->Append({std::move(e)});
  }
  r->raftLog->committed = r->raftLog->LastIndex();
  // Added only now, so that each peer's next index lies past the bootstrap.
  for (const Peer& p : peers) r->AddNode(p.ID);
  return std::make_unique<NodeImpl>(std::move(r));
}

std::unique_ptr<Node> RestartNode(Config c) {
  return std::make_unique<NodeImpl>(std::make_unique<Raft>(std::move(c)));
}

}  // namespace unicorv::hoard::raft
