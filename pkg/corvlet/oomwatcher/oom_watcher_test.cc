/*
 * Follows the path from a kernel log file through the collector's stream to a recorded event,
 * using a temporary file as the log. A second test checks that a source which cannot be opened
 * makes Start fail.
 */
#include "pkg/corvlet/oomwatcher/oom_watcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/mutex.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::oomwatcher {
namespace {

using namespace std::chrono_literals;

// Called from the watcher's turns while the test waits on its own thread, hence the mutex. The
// promise is set on the first event only, because setting it twice throws.
class Recorder final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string&, const std::string&, const std::string&) override {}
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time at, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    base::MutexLock l(mu_);
    const auto* ref = o.As<v1::ObjectReference>();
    lines.push_back(type + " " + reason + " " + message + " on " + (ref ? ref->Name : "?"));
    times.push_back(at);
    if (lines.size() == 1) first.set_value();
  }
  base::Mutex mu_;
  std::vector<std::string> lines;
  std::vector<base::clock::Time> times;
  std::promise<void> first;
};

// Only what the kernel logs after the start counts; a system OOM becomes one
// event on the node with the kernel's time, through the collector's stream.
TEST(OOMWatcher, FollowsTheKernelLog) {
  base::testing::TempDir d;
  std::string log = d.path() + "/kmsg";
  // Written before Start, so this line must not lead to an event.
  std::ofstream(log) << "3,1,1000,-;Out of memory: Killed process 1 (old)\n";
  auto rec = std::make_shared<Recorder>();
  std::stop_source stop;
  sc::EventStream collector(log);
  OOMWatcher w([&](const sc::EventRequest& r) { return collector.Watch(r); }, rec);
  ASSERT_TRUE(w.Start(v1::ObjectReference{.Kind = "Node", .Name = "node1", .UID = "node1"}, stop.get_token()).ok());
  {
    std::ofstream out(log, std::ios::app);
    // The first line is a container group's own kill and must be ignored; the second is the
    // system-wide one. Being earlier in the log, a wrongly reported group kill would show up first
    // in `lines`.
    out << "3,2,1000,-;Memory cgroup out of memory: Killed process 2 (pod)\n"
        << "3,3,1000,-;Out of memory: Killed process 3 (big) total-vm:1kB\n";
  }
  ASSERT_EQ(rec->first.get_future().wait_for(30s), std::future_status::ready) << "no SystemOOM event";
  stop.request_stop();
  // The promise is set while PastEvent holds this lock, so taking it here waits for that call to
  // end.
  base::MutexLock l(rec->mu_);
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"Warning SystemOOM System OOM encountered on node1"}));
  // Logged 1 ms after boot: long before now.
  EXPECT_LT(rec->times[0], std::chrono::system_clock::now() - 1s);
}

TEST(OOMWatcher, AnUnreadableSourceIsTheStartError) {
  sc::EventStream collector("/nonexistent/kmsg");
  // A null recorder will do, as Start returns the error before any turn is set up.
  OOMWatcher w([&](const sc::EventRequest& r) { return collector.Watch(r); }, nullptr);
  base::Status st = w.Start({}, {});
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("/nonexistent/kmsg"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::oomwatcher
