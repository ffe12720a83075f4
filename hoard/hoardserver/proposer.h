// The proposer, the first stage of a write: registers the request's ID,
// hands its entry to the Raft node and waits, without a thread, for the
// applier host to answer it, or for whatever ends it first: the deadline
// (the request time-out or the context's, whichever is earlier, on the
// server's clock), the context's cancellation or the server's stop.
//
// Thread safety: every operation may be called from any thread; the
// completions run on the thread that ends the request and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "base/service.h"
#include "hoard/auth/store.h"
#include "hoard/hoardserver/context.h"
#include "hoard/hoardserver/disk_space.h"
#include "hoard/hoardserver/hoardserverpb/raft_internal.pb.h"
#include "hoard/hoardserver/stages.h"
#include "hoard/pkg/idutil/idutil.h"
#include "hoard/pkg/wait/timer.h"
#include "hoard/raft/node.h"

namespace unicorv::hoard::hoardserver {

class Proposer {
 public:
  // Not owned; everything outlives the proposer. `gate`: the server's
  // request gate; `done`: stopped once the server's teardown has stopped
  // the node, which ends every waiting request.
  struct Deps {
    const ServerConfig* cfg;
    base::clock::Clock* clock;
    Shared* shared;
    raft::Node* node;
    DiskSpaceGuard* disk;
    hoard::auth::AuthStore* auth;
    pkg::idutil::Generator* ids;
    base::Gate* gate;
    std::stop_token done;
    // The error of a proposal that timed out, by its likely cause, given
    // when it was made (server clock); unset: ErrRequestTimedOut.
    std::function<base::Status(base::clock::Time)> timed_out;
  };
  explicit Proposer(Deps d);
  ~Proposer();

  // Ends the hand-over of answers to callers' loops (Context::answer_on),
  // whose finishes reach into the server: waits up to a second for those
  // handed over to run, and for any running to end; from then on a
  // request's answer is made where it ends, and one handed over that has
  // not started is dropped. The server's teardown calls it once the apply
  // stage has stopped.
  void CloseHandedAnswers();

  // Proposes r and answers its applied result. The header of r is rewritten
  // here, so a retry may pass the same request again.
  void ProcessOnceAsync(const Context& ctx, std::shared_ptr<pb::InternalRaftRequest> r, Completion<ApplyResult> done);
  // ProcessOnceAsync, again while the entry is refused for a stale auth revision.
  void ProcessAsync(const Context& ctx, std::shared_ptr<pb::InternalRaftRequest> r, Completion<ApplyResult> done);
  base::Result<ApplyResult> ProcessOnce(const Context& ctx, pb::InternalRaftRequest r);
  base::Result<ApplyResult> Process(const Context& ctx, pb::InternalRaftRequest r);
  // Registers `id`, proposes `data` and answers with the value the apply
  // delivers for `id`, or with the error that ended the wait first: the
  // node's refusal, the deadline, the context's cancellation or the
  // server's stop. Never a Status alternative: errors are the Result's.
  void ProposeAndAwait(const Context& ctx, uint64_t id, std::string data, Completion<Applied> done);
  // Runs `done` with *err once `signal` delivers, or with the request's end
  // (the context's deadline or cancellation, the server's stop) when that
  // comes first. *err is read when `signal` delivers; both live until then.
  void AwaitSignal(const Context& ctx, pkg::wait::Notifier<>& signal, const base::Status* err,
                   std::function<void(base::Status)> done);

 private:
  // A request waiting without a thread.
  struct Pending;
  struct Interrupter;
  // The finishes handed to callers' loops: posted and not yet ended, and
  // of those the ones running.
  struct Handed {
    base::Mutex mu;
    base::CondVar cv;
    int out GUARDED_BY(mu) = 0;
    int running GUARDED_BY(mu) = 0;
    bool closed GUARDED_BY(mu) = false;
    // One posted finish over; `ran`: it had started.
    static void End(Handed& h, bool ran);
  };
  // Ends p at the deadline (or the context's, when earlier), when the
  // context is cancelled and when the server stops.
  void Guard(const std::shared_ptr<Pending>& p, const Context& ctx,
             std::optional<std::chrono::steady_clock::time_point> deadline);

  const ServerConfig& cfg_;
  base::clock::Clock& clock_;
  Shared& sh_;
  raft::Node* const node_;
  DiskSpaceGuard* const disk_;
  hoard::auth::AuthStore* const auth_;
  pkg::idutil::Generator* const req_id_gen_;
  base::Gate& gate_;
  const std::stop_token done_;
  const std::function<base::Status(base::clock::Time)> timed_out_;
  const std::shared_ptr<Handed> handed_ = std::make_shared<Handed>();
  // Time-outs of waiting requests. Last, so that its threads end before
  // anything their callbacks touch goes.
  pkg::wait::ShardedTimerQueue timers_;
};

}  // namespace unicorv::hoard::hoardserver
