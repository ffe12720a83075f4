#include "hoard/clientv3/logger.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "hoard/clientv3/client.h"
#include "hoard/clientv3/fake_store_test.h"

namespace unicorv::hoard::clientv3 {
namespace {

class Recorder final : public Logger {
 public:
  void Print(std::string_view line) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(line);
    cv_.NotifyAll();
  }
  [[noreturn]] void Fatal(std::string_view line) override {
    Print(line);
    std::abort();
  }
  std::vector<std::string> lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  // The first line printed that starts with `prefix`; empty when none comes
  // within a minute.
  std::string WaitFor(const std::string& prefix) {
    base::MutexLock lock(mu_);
    std::string got;
    cv_.WaitFor(lock, std::chrono::minutes(1), [&]() REQUIRES(mu_) {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) got = l;
      }
      return !got.empty();
    });
    return got;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// This binary also links the store's gRPC services, which route the
// platform's lines to the store's log at start: the client's logger must
// have been installed after them, so the lines reach it and nothing else.
TEST(LoggerTest, PlatformLinesPassThroughTheClientLoggerThatDiscardsThemByDefault) {
  auto rec = std::make_shared<Recorder>();
  SetLogger(rec);
  gpr_log_verbosity_init();  // as the platform does when it starts
  gpr_log(GPR_ERROR, "platform line %d", 7);
  GetLogger().Println("Auto sync endpoints failed:", "unavailable", 3);
  SetLogger(nullptr);
  gpr_log(GPR_ERROR, "after the discarding logger is back");

  std::vector<std::string> got = rec->lines();
  ASSERT_EQ(got.size(), 2u) << (got.empty() ? "" : got[0]);
  EXPECT_NE(got[0].find("platform line 7"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("logger_test.cc:"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "Auto sync endpoints failed: unavailable 3");
}

// A store whose member list names no client URL leaves the endpoints to
// sync to empty: every round fails, and says so in the error's own text.
TEST(LoggerTest, AutoSyncFailuresAreLoggedWithTheErrorsText) {
  testing::FakeStore store;
  auto rec = std::make_shared<Recorder>();
  SetLogger(rec);
  Config cfg;
  cfg.Endpoints = {store.Endpoint()};
  cfg.AutoSyncInterval = std::chrono::milliseconds(5);
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(rec->WaitFor("Auto sync endpoints failed:"),
            "Auto sync endpoints failed: hoardclient: no available endpoints");
  (void)(*c)->Close();
  SetLogger(nullptr);
  EXPECT_EQ((*c)->Endpoints(), cfg.Endpoints);
}

TEST(LoggerDeathTest, TheDiscardingLoggersFatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(NewDiscardLogger()->Fatal("gone"), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(NewDiscardLogger()->Fatalf("gone {}", 1), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(NewDiscardLogger()->Fatalln("gone", 1), ::testing::ExitedWithCode(1), "^$");
}

// Writes what it is given to stderr, where the death test can read it.
class StderrLogger final : public Logger {
 public:
  void Print(std::string_view line) override { std::fprintf(stderr, "<%.*s>\n", int(line.size()), line.data()); }
  [[noreturn]] void Fatal(std::string_view line) override {
    Print(line);
    std::abort();
  }
};

// The settable logger hands each fatal form to the inner logger as one line.
TEST(LoggerDeathTest, FatalFormsReachTheInnerLoggerAsOneLine) {
  SetLogger(std::make_shared<StderrLogger>());
  EXPECT_DEATH(GetLogger().Fatalf("bad {}-{}", "config", 2), "<bad config-2>");
  EXPECT_DEATH(GetLogger().Fatalln("bad", "config", 2), "<bad config 2>");
  SetLogger(nullptr);
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
