#include "client/tools/cache/mutation_detector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "base/testing/temp_dir.h"
#include "client/tools/cache/test_objects.h"

namespace unicorv::client::tools::cache {
namespace {

TEST(MutationDetectorTest, AChangedCachedObjectIsReportedOnce) {
  std::promise<std::string> failed;
  std::atomic<int> calls{0};
  auto d = NewCacheMutationDetector(
      "Pod",
      [&](const std::string& msg) {
        if (calls++ == 0) failed.set_value(msg);
      },
      std::chrono::milliseconds(10));
  auto pod = testing::MakePod("ns", "a", "1");
  d->AddObject(Item(pod));
  d->AddObject(Item::Tombstone("ns/b", Item(testing::MakePod("ns", "b", "1"))));  // ignored
  // A faulty handler writes through the shared object (before the
  // comparisons start, so the test itself races with nothing).
  const_cast<runtime::Object&>(*pod).As<pkg::api::v1::Pod>()->ObjectMeta.Labels["changed"] = "yes";
  std::stop_source stop;
  d->Run(stop.get_token());
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), "cache Pod modified");
  stop.request_stop();
}

// What the informer records, in order: a tombstone is not recorded and a
// resync records the same object again. Only the entries whose object
// changed are printed, each with its index, and the unchanged one is not.
TEST(MutationDetectorTest, OnlyTheChangedEntriesArePrintedByIndex) {
  std::promise<void> failed;
  std::atomic<int> calls{0};
  auto d = NewCacheMutationDetector(
      "Pod",
      [&](const std::string&) {
        if (calls++ == 0) failed.set_value();
      },
      std::chrono::milliseconds(10));
  auto kept = testing::MakePod("ns", "a", "1");
  auto changed = testing::MakePod("ns", "b", "1");
  d->AddObject(Item::Tombstone("ns/c", Item(testing::MakePod("ns", "c", "1"))));
  d->AddObject(Item(kept));     // [0]
  d->AddObject(Item(changed));  // [1]
  d->AddObject(Item(changed));  // [2]: a resync of the same object
  const_cast<runtime::Object&>(*changed).As<pkg::api::v1::Pod>()->ObjectMeta.Labels["changed"] = "yes";

  ::testing::internal::CaptureStdout();
  std::stop_source stop;
  d->Run(stop.get_token());
  auto f = failed.get_future();
  bool reported = f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stop.request_stop();
  d.reset();  // joins the comparison thread: nothing prints after this
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reported);
  EXPECT_NE(out.find("CACHE Pod[1] ALTERED!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CACHE Pod[2] ALTERED!\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("CACHE Pod[0]"), std::string::npos) << out;
  EXPECT_EQ(out.find("CACHE Pod[3]"), std::string::npos) << out;
  EXPECT_NE(out.find("changed"), std::string::npos) << out;  // the difference follows the line
}

// Without a failure function a change ends the process. Its report must
// survive that end also when stdout is a file or a pipe, not a terminal.
TEST(MutationDetectorTest, TheReportOfAFatalChangeReachesARedirectedStdout) {
  base::testing::TempDir dir;
  const std::string out = dir / "stdout";
  EXPECT_EXIT(
      {
        ::alarm(60);  // a detector that never fires fails instead of hanging
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(1);
        auto d = NewCacheMutationDetector("Pod", {}, std::chrono::milliseconds(10));
        auto pod = testing::MakePod("ns", "a", "1");
        d->AddObject(Item(pod));
        const_cast<runtime::Object&>(*pod).As<pkg::api::v1::Pod>()->ObjectMeta.Labels["changed"] = "yes";
        d->Run(std::stop_token());
        std::promise<void> never;
        never.get_future().wait();  // the detector ends the process
      },
      ::testing::ExitedWithCode(255), "cache Pod modified");
  std::ifstream in(out);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(got.find("CACHE Pod[0] ALTERED!\n"), std::string::npos) << got;
  EXPECT_NE(got.find("changed"), std::string::npos) << got;
}

TEST(MutationDetectorTest, SwitchValues) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {"1", true},      {"t", true},      {"T", true},      {"TRUE", true},  {"true", true},
      {"True", true},   {"0", false},     {"f", false},     {"F", false},    {"FALSE", false},
      {"false", false}, {"False", false}, {"yes", false},   {"on", false},   {"tRUE", false},
      {" true", false}, {"true ", false}, {"2", false},     {"", false},     {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MutationDetectionSwitch(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace unicorv::client::tools::cache
