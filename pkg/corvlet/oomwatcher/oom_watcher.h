// The OOM watcher: system out-of-memory kills, read from the kernel's
// message log, become "SystemOOM" warning events on the node, dated when the
// kernel logged them.
//
// The source is the kernel's record device ("/dev/kmsg", one record per
// read: "<prio>,<seq>,<usec since boot>,<flags>;<text>") or any file of such
// lines; only records written after Start count. A kill inside a memory
// cgroup ("Memory cgroup out of memory: ...") is the pod's own and no system
// OOM.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::oomwatcher {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr char kDefaultKernelMessages[] = "/dev/kmsg";

// The time of a system OOM record, from its microseconds since boot (the
// boot time taken from `now` and `since_boot`); none for any other record.
std::optional<base::clock::Time> SystemOOMTime(std::string_view record, base::clock::Time now,
                                               std::chrono::microseconds since_boot);

class OOMWatcher {
 public:
  OOMWatcher(std::string kernel_messages, std::shared_ptr<client::tools::record::EventRecorder> recorder)
      : path_(std::move(kernel_messages)), recorder_(std::move(recorder)) {}
  ~OOMWatcher();
  // Opens the source at its end, then follows it on a thread of its own
  // until `stop`; a source that cannot be opened is the error.
  base::Status Start(const v1::ObjectReference& node, std::stop_token stop);

 private:
  std::string path_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::jthread thread_;
  // The caller's stop ends the thread; so does the watcher's destruction.
  std::optional<std::stop_callback<std::function<void()>>> follow_;
};

}  // namespace unicorv::pkg::corvlet::oomwatcher
