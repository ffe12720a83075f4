// Watcher: subscribes to the changes of a key or key range from a revision
// on, and hands the store's responses to the subscriber in order.
//
// Each watch runs on a stream and a thread of its own. When the stream breaks
// (any error that is neither halting nor "no leader") the watch opens a new
// stream after a capped, jittered back-off and registers again from the
// revision after the last one it delivered, so a subscriber sees no gap and no
// repeat. The resume revision only ever moves forward.
//
// Thread safety: Watch and Close may be called from any thread; a WatchChan
// may be read by one thread at a time.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/clientv3/call.h"
#include "hoard/clientv3/context.h"
#include "hoard/clientv3/op.h"
#include "hoard/clientv3/retry.h"
#include "hoard/clientv3/stub_ref.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::clientv3 {

using Event = ::mvccpb::Event;

bool IsCreate(const Event& e);
bool IsModify(const Event& e);

struct WatchResponse {
  pb::ResponseHeader Header;
  std::vector<Event> Events;
  int64_t CompactRevision = 0;
  bool Canceled = false;
  bool Created = false;
  base::Status closeErr;

  // The error that ended the watch, if this response carries one.
  base::Status Err() const;
  bool IsProgressNotify() const;
};

// The subscriber's end: responses in order, then the end.
class WatchQueue {
 public:
  // Blocks for the next response; none once the watch has ended.
  std::optional<WatchResponse> Next();
  void Push(WatchResponse r);
  void Close();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<WatchResponse> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};
using WatchChan = std::shared_ptr<WatchQueue>;

class Watcher {
 public:
  Watcher(StubRef<pb::Watch::StubInterface> stub, CallDecorator decorate,
          std::shared_ptr<Backoff> backoff);
  ~Watcher();

  // Starts a watch; WithRev, WithPrefix and WithPrevKV apply. The watch ends
  // when `ctx` ends, the store cancels it, or Close runs. After Close the
  // returned queue is already closed.
  WatchChan Watch(const Context& ctx, const std::string& key, const OpOptions& opts = {});

  // Ends every watch and waits for their threads.
  base::Status Close();

 private:
  struct Sub;
  void Run(std::shared_ptr<Sub> sub);

  StubRef<pb::Watch::StubInterface> stub_;
  CallDecorator decorate_;
  std::shared_ptr<Backoff> backoff_;
  Context ctx_;
  std::function<void()> cancel_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Worker> threads_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::clientv3
