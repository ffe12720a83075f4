// Watcher: subscribes to the changes of a key or key range from a revision
// on, and hands the store's responses to the subscriber in order.
//
// Every watch of a Watcher shares one store stream (the store gives many
// watch IDs per stream), served by two threads whatever the number of
// watches: one reads the stream and files each response into its watch's
// buffer, one writes registrations and cancels. Registrations go one at a
// time; the store answers each with a created response in order.
//
// When the stream breaks (any error that is neither halting nor "no leader")
// it is opened again after a capped, jittered back-off and every live watch
// registers again from the revision after the last one it buffered, so a
// subscriber sees no gap and no repeat. The resume revision only moves
// forward.
//
// A watch's buffer is bounded (kWatchBufferLen responses). A subscriber that
// lets it fill never stalls the stream's other watches: its watch is
// cancelled at the store and, once the subscriber has read half the buffer,
// registered again from the revision after the last buffered response, the
// way a broken stream resumes. A watch paused past the store's compaction
// ends with the compacted error, as a resumed one would.
//
// While the client's only endpoint is a member of this process (LocalRoute),
// each opening of the stream runs against that member without the
// connection; the member stopping breaks it as a lost connection would.
//
// A subscriber reads with Next (blocking) or, without a thread of its own,
// with TryNext after each ready notification (SetOnReady).
//
// Thread safety: Watch and Close may be called from any thread; a WatchChan
// may be read by one thread at a time.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/clientv3/call.h"
#include "hoard/clientv3/context.h"
#include "hoard/clientv3/local_kv.h"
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

inline constexpr size_t kWatchBufferLen = 128;

// The subscriber's end: responses in order, then the end.
class WatchQueue {
 public:
  explicit WatchQueue(size_t capacity = kWatchBufferLen) : capacity_(capacity) {}

  // Blocks for the next response; none once the watch has ended.
  std::optional<WatchResponse> Next();
  // Never waits: the next response if one is buffered; `ended` tells, when
  // there is none, whether the watch has ended.
  std::optional<WatchResponse> TryNext(bool* ended);
  // `on_ready` runs after each response appended and at the end, on the
  // filling thread and possibly under the stream's lock, so it must only
  // hand the work on (never read, cancel or wait). It runs at once when
  // something is buffered or the watch has ended already.
  void SetOnReady(std::function<void()> on_ready);
  // Appends whatever the fill (the one response that ends a watch).
  void Push(WatchResponse r);
  // Appends unless the buffer is full. After a refusal `on_room` runs once,
  // on the reader's thread, when the reader has emptied half the buffer.
  bool TryPush(WatchResponse& r);
  void SetOnRoom(std::function<void()> on_room);
  void Close();
  size_t Size();

 private:
  // The head, and in `room` the room callback once half the buffer is free.
  std::optional<WatchResponse> PopLocked(std::function<void()>* room) REQUIRES(mu_);

  const size_t capacity_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<WatchResponse> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool refused_ GUARDED_BY(mu_) = false;
  std::function<void()> on_room_ GUARDED_BY(mu_);
  std::function<void()> on_ready_ GUARDED_BY(mu_);
};
using WatchChan = std::shared_ptr<WatchQueue>;

class Watcher {
 public:
  Watcher(StubRef<pb::Watch::StubInterface> stub, CallDecorator decorate,
          std::shared_ptr<Backoff> backoff, std::shared_ptr<LocalRoute> local = nullptr);
  ~Watcher();

  // Starts a watch; WithRev, WithPrefix and WithPrevKV apply. The watch ends
  // when `ctx` ends, the store cancels it, or Close runs. After Close the
  // returned queue is already closed.
  WatchChan Watch(const Context& ctx, const std::string& key, const OpOptions& opts = {});

  // Ends every watch and waits for the stream's threads.
  base::Status Close();

  // Streams that ended on a halting error and are not yet let go.
  size_t KeptStreamsForTest();

 private:
  struct Sub;
  class Stream;

  StubRef<pb::Watch::StubInterface> stub_;
  CallDecorator decorate_;
  std::shared_ptr<Backoff> backoff_;
  std::shared_ptr<LocalRoute> local_;
  Context ctx_;
  std::function<void()> cancel_;
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  // The stream new watches join; streams that ended on a halting error stay
  // listed until their loops return (let go by the next watch that finds
  // its stream ended) or Close joins them.
  std::shared_ptr<Stream> stream_ GUARDED_BY(mu_);
  std::list<std::shared_ptr<Stream>> ended_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::clientv3
