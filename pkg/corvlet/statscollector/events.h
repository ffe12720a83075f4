// The statistics collector's event stream: what happened to a container
// (the kernel's system out-of-memory kills of the root container are the
// events this node reports), handed to every watcher whose request asks
// for that type and container. Events are not stored: a watcher sees what
// happens after it started watching.
//
// The system kills come from the kernel's record device ("/dev/kmsg", one
// record per read: "<prio>,<seq>,<usec since boot>,<flags>;<text>") or any
// file of such lines, looked at again 200 ms after its end (a device or
// pipe that ends, /dev/null, is waited on alike); a kill inside a memory cgroup ("Memory cgroup out of
// memory: ...") is that cgroup's own and no system kill.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::pkg::corvlet::statscollector {

inline constexpr char kEventOom[] = "oom";
inline constexpr char kDefaultKernelMessages[] = "/dev/kmsg";

struct Event {
  std::string ContainerName;
  base::clock::Time Timestamp{};
  std::string EventType;
  std::string Data;  // the record that told of it
};

struct EventRequest {
  std::map<std::string, bool> EventType;  // the types wanted
  std::string ContainerName = "/";
  bool IncludeSubcontainers = false;
};

// One watcher's events, until the stream ends it.
class EventChannel {
 public:
  // The next event; none once the channel is closed and drained, or on `stop`.
  std::optional<Event> Pop(std::stop_token stop = {});
  // The next event if one waits; `closed` tells whether none will come.
  std::optional<Event> TryPop(bool* closed);
  void Push(Event e);
  void Close();
  // Called (on the pushing or closing thread, under the channel's lock, so
  // it must not wait) after each push and at the close, so a reader without
  // a thread of its own learns of them; at once when something waits.
  void OnChange(std::function<void()> changed);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Event> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> changed_ GUARDED_BY(mu_);
};

// The time of a system OOM record, from its microseconds since boot (the
// boot time taken from `now` and `since_boot`); none for any other record.
std::optional<base::clock::Time> SystemOOMTime(std::string_view record, base::clock::Time now,
                                               std::chrono::microseconds since_boot);

class EventStream {
 public:
  // `kernel_messages` empty: no kernel events, a watch for them fails.
  // At the log's end the follower waits on `clock` before it looks again.
  explicit EventStream(std::string kernel_messages, base::clock::Clock& clock = base::clock::RealClock::Get())
      : path_(std::move(kernel_messages)), clock_(clock) {}
  ~EventStream();  // ends the follower and closes every channel

  // A channel of the events the request asks for. The first watch of
  // out-of-memory events opens the kernel's log at its end; failing that is
  // the error.
  base::Result<std::shared_ptr<EventChannel>> Watch(const EventRequest& req);
  // Hands `e` to every watcher that asked for it.
  void Publish(const Event& e);

 private:
  struct Watcher {
    EventRequest req;
    std::shared_ptr<EventChannel> ch;
  };
  base::Status FollowKernelLog() REQUIRES(mu_);

  std::string path_;
  base::clock::Clock& clock_;
  base::Mutex mu_;
  std::vector<Watcher> watchers_ GUARDED_BY(mu_);
  bool following_ GUARDED_BY(mu_) = false;
  std::jthread follower_;
};

}  // namespace unicorv::pkg::corvlet::statscollector
