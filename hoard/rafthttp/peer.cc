/*
 * Routes outgoing Raft messages to a stream or the pipeline and feeds received ones to Raft. A
 * peer's parts share one status and one URL picker, so what one part learns about the member the
 * others see too. The two stream readers are given the same pair of bounded queues, each drained
 * by its own thread, so a Raft call that blocks on one queue does not keep the other from being
 * read. A remote has just a replaceable pipeline, swapped under its lock.
 */
#include "hoard/rafthttp/peer.h"

#include "base/log.h"

namespace unicorv::hoard::rafthttp {

// Members are built in the header's declaration order, so the status, the picker and both queues
// exist before the parts that keep pointers to them, and are destroyed after those parts.
Peer::Peer(const PeerContext* ctx, types::URLs urls, types::ID id,
           std::shared_ptr<hoardserver::stats::FollowerStats> fs)
    : id_(id),
      ctx_(ctx),
      status_(id),
      picker_(std::move(urls)),
      pipeline_(id, ctx, &picker_, &status_, fs),
      msg_app_v2_writer_(id, &status_, fs, ctx->raft, ctx->clock),
      writer_(id, &status_, fs, ctx->raft, ctx->clock),
      snap_sender_(id, ctx, &picker_, &status_),
      msg_app_v2_reader_(id, StreamType::kMsgAppV2, ctx, &picker_, &status_, &recvc_, &propc_),
      msg_app_reader_(id, StreamType::kMessage, ctx, &picker_, &status_, &recvc_, &propc_) {}

// Stopping has to happen here: once this body ends the members go away, and a base destructor
// would no longer reach this class's OnStop.
Peer::~Peer() { StopAndJoin(); }

base::Status Peer::OnStart() {
  base::LogInfo("starting peer {}...", id_.String());
  for (base::Service* part : std::initializer_list<base::Service*>{&pipeline_, &msg_app_v2_writer_, &writer_,
                                                                    &snap_sender_}) {
    UNICORV_RETURN_IF_ERROR(part->Start());
  }
  // Both queues get their consumer before the readers start. An early return on failure leaves the
  // parts already up for OnStop to end.
  recv_loop_ = std::jthread([this](std::stop_token stop) { Process(&recvc_, stop); });
  prop_loop_ = std::jthread([this](std::stop_token stop) { Process(&propc_, stop); });
  UNICORV_RETURN_IF_ERROR(msg_app_v2_reader_.Start());
  UNICORV_RETURN_IF_ERROR(msg_app_reader_.Start());
  base::LogInfo("started peer {}", id_.String());
  return base::OkStatus();
}

// Only signals and joins nothing, so the parts can wind down side by side while OnStop does the
// waiting.
void Peer::OnStopRequested() {
  base::LogInfo("stopping peer {}...", id_.String());
  recv_loop_.request_stop();
  prop_loop_.request_stop();
  cancel_.request_stop();
  for (base::Service* part : std::initializer_list<base::Service*>{&msg_app_v2_writer_, &writer_, &pipeline_,
                                                                    &snap_sender_, &msg_app_v2_reader_,
                                                                    &msg_app_reader_}) {
    part->RequestStop();
  }
}

base::Status Peer::OnStop() {
  // Also after a start that failed half-way: the parts never started stop at once.
  recv_loop_.request_stop();
  prop_loop_.request_stop();
  cancel_.request_stop();
  base::Status first;
  for (base::Service* part : std::initializer_list<base::Service*>{&msg_app_v2_writer_, &writer_, &pipeline_,
                                                                    &snap_sender_, &msg_app_v2_reader_,
                                                                    &msg_app_reader_}) {
    base::Status st = part->Stop();
    // Keeps the first error but goes on, so one failing part does not leave the others running.
    if (first.ok()) first = st;
  }
  // A thread that a failed start never created is not joinable, and joining it would throw.
  if (recv_loop_.joinable()) recv_loop_.join();
  if (prop_loop_.joinable()) prop_loop_.join();
  base::LogInfo("stopped peer {}", id_.String());
  return first;
}

void Peer::Process(pkg::adt::Chan<raftpb::Message>* q, std::stop_token stop) {
  // Recv blocks without watching the stop token, so closing the queue is what wakes it. If the
  // stop came first, the callback runs right here in the constructor.
  std::stop_callback wake(stop, [q] { q->Close(); });
  while (true) {
    auto m = q->Recv();
    // The second test discards a message that Recv still returns after the stop.
    if (!m || stop.stop_requested()) return;
    base::Status st = ctx_->raft->Process(cancel_.get_token(), *m);
    if (!st.ok()) base::LogWarning("failed to process raft message ({})", st.message());
  }
}

void Peer::Send(const raftpb::Message& m) {
  if (paused_) return;
  bool taken;
  const char* name;
  // Empty means no stream is attached, so the next channel is tried; false means the stream's
  // queue is full, and the message is dropped without trying another. A MsgApp with only the
  // message stream up goes to writer_, and with neither stream up to the pipeline.
  std::optional<bool> r;
  if (m.Type == raftpb::MsgSnap) {
    name = "pipeline";
    taken = pipeline_.TryOffer(m);
  } else if (m.Type == raftpb::MsgApp && (r = msg_app_v2_writer_.TryOffer(m))) {
    name = "streamMsgAppV2";
    taken = *r;
  } else if ((r = writer_.TryOffer(m))) {
    name = "streamMsg";
    taken = *r;
  } else {
    name = "pipeline";
    taken = pipeline_.TryOffer(m);
  }
  if (taken) return;
  ctx_->raft->ReportUnreachable(m.To);
  // A dropped snapshot is reported twice: the member as unreachable, and the snapshot itself as
  // failed.
  if (m.Type == raftpb::MsgSnap) ctx_->raft->ReportSnapshot(m.To, SnapshotStatus::kFailed);
  if (status_.IsActive()) {
    ctx_->mlog->MergeWarningf("dropped internal raft message to {} since {}'s sending buffer is full (bad/overloaded network)",
                              id_.String(), name);
  }
  UNICORV_V(4)("dropped {} to {} since {}'s sending buffer is full", raftpb::ToString(m.Type), id_.String(), name);
}

void Peer::SendSnap(std::unique_ptr<snap::Message> m) { snap_sender_.Send(std::move(m)); }

void Peer::Update(types::URLs urls) { picker_.Update(std::move(urls)); }

void Peer::AttachOutgoingConn(OutgoingConn c) {
  // Keeps a reference to the sink, since c is moved into the writer and a refused connection must
  // still be closed.
  auto sink = c.sink;
  bool ok = c.t == StreamType::kMessage ? writer_.Attach(std::move(c)) : msg_app_v2_writer_.Attach(std::move(c));
  if (!ok) sink->Close();
}

void Peer::Pause() {
  paused_ = true;
  msg_app_reader_.Pause();
  msg_app_v2_reader_.Pause();
}

void Peer::Resume() {
  paused_ = false;
  msg_app_reader_.Resume();
  msg_app_v2_reader_.Resume();
}

bool Peer::StreamWorkingForTest(StreamType t) const {
  return t == StreamType::kMessage ? writer_.Working() : msg_app_v2_writer_.Working();
}

Remote::Remote(const PeerContext* ctx, types::URLs urls, types::ID id)
    : id_(id), ctx_(ctx), status_(id), picker_(std::move(urls)) {}

Remote::~Remote() { StopAndJoin(); }

base::Status Remote::OnStart() {
  Resume();
  return base::OkStatus();
}

base::Status Remote::OnStop() {
  std::shared_ptr<Pipeline> p = TakePipeline();
  return p ? p->Stop() : base::OkStatus();
}

// Moving out leaves pipeline_ null, so of several callers only one gets to stop it, and Send finds
// none from then on.
std::shared_ptr<Pipeline> Remote::TakePipeline() {
  base::MutexLock lock(mu_);
  return std::move(pipeline_);
}

void Remote::Pause() {
  std::shared_ptr<Pipeline> p = TakePipeline();
  if (p) (void)p->Stop();
}

void Remote::Resume() {
  // Built before the lock is taken and simply discarded if one is already running. The check and
  // the store share one hold of mu_, so two Resumes at once cannot both install a pipeline.
  auto p = std::make_shared<Pipeline>(id_, ctx_, &picker_, &status_, nullptr);
  base::MutexLock lock(mu_);
  // A stopping remote starts none; a running pipeline is kept.
  if (pipeline_ || StopRequested() || !p->Start().ok()) return;
  pipeline_ = std::move(p);
}

void Remote::Send(const raftpb::Message& m) {
  std::shared_ptr<Pipeline> p;
  {
    base::MutexLock lock(mu_);
    // The copy keeps the pipeline alive if Pause takes it out meanwhile, and lets the offer run
    // outside the lock. A drop is only logged here, with no report to Raft.
    p = pipeline_;
  }
  if (p && p->TryOffer(m)) return;
  if (status_.IsActive()) {
    ctx_->mlog->MergeWarningf("dropped internal raft message to {} since sending buffer is full (bad/overloaded network)",
                              id_.String());
  }
  UNICORV_V(4)("dropped {} to {} since sending buffer is full", raftpb::ToString(m.Type), id_.String());
}

}  // namespace unicorv::hoard::rafthttp
