#include "pkg/corvlet/oomwatcher/oom_watcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/mutex.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::oomwatcher {
namespace {

using namespace std::chrono_literals;

TEST(OOMWatcher, RecordTable) {
  const base::clock::Time now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const std::chrono::microseconds boot(100'000'000);  // 100 s since boot
  struct Case {
    const char* record;
    std::optional<base::clock::Time> want;
  } cases[] = {
      {"3,512,95000000,-;Out of memory: Killed process 42 (x) total-vm:1kB", now - 5s},
      {"3,512,95000000,-,caller=T1;Out of memory: Kill process 42 (x) score 900 or sacrifice child", now - 5s},
      {"3,513,95000000,-;Memory cgroup out of memory: Killed process 7 (y)", std::nullopt},
      {"6,514,95000000,-;total_active_anon 8192", std::nullopt},
      {" SUBSYSTEM=memory", std::nullopt},  // a record's continuation line
      {"3,515,notanumber,-;Out of memory: Killed process 1 (z)", now},
      {"3,516,200000000,-;Out of memory: Killed process 1 (z)", now},  // ahead of our clock
  };
  for (const auto& c : cases) EXPECT_EQ(SystemOOMTime(c.record, now, boot), c.want) << c.record;
}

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
// event on the node with the kernel's time.
TEST(OOMWatcher, FollowsTheKernelLog) {
  base::testing::TempDir d;
  std::string log = d.path() + "/kmsg";
  std::ofstream(log) << "3,1,1000,-;Out of memory: Killed process 1 (old)\n";
  auto rec = std::make_shared<Recorder>();
  std::stop_source stop;
  OOMWatcher w(log, rec);
  ASSERT_TRUE(w.Start(v1::ObjectReference{.Kind = "Node", .Name = "node1", .UID = "node1"}, stop.get_token()).ok());
  {
    std::ofstream out(log, std::ios::app);
    out << "3,2,1000,-;Memory cgroup out of memory: Killed process 2 (pod)\n"
        << "3,3,1000,-;Out of memory: Killed process 3 (big) total-vm:1kB\n";
  }
  ASSERT_EQ(rec->first.get_future().wait_for(30s), std::future_status::ready) << "no SystemOOM event";
  stop.request_stop();
  base::MutexLock l(rec->mu_);
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"Warning SystemOOM System OOM encountered on node1"}));
  // Logged 1 ms after boot: long before now.
  EXPECT_LT(rec->times[0], std::chrono::system_clock::now() - 1s);
}

TEST(OOMWatcher, AnUnreadableSourceIsTheStartError) {
  OOMWatcher w("/nonexistent/kmsg", nullptr);
  base::Status st = w.Start({}, {});
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("/nonexistent/kmsg"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::oomwatcher
