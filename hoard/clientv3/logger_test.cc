#include "hoard/clientv3/logger.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/mutex.h"

namespace unicorv::hoard::clientv3 {
namespace {

class Recorder final : public Logger {
 public:
  void Print(std::string_view line) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(line);
  }
  [[noreturn]] void Fatal(std::string_view line) override {
    Print(line);
    std::abort();
  }
  std::vector<std::string> lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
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
  GetLogger().Printf("Auto sync endpoints failed: {}", "unavailable");
  SetLogger(nullptr);
  gpr_log(GPR_ERROR, "after the discarding logger is back");

  std::vector<std::string> got = rec->lines();
  ASSERT_EQ(got.size(), 2u) << (got.empty() ? "" : got[0]);
  EXPECT_NE(got[0].find("platform line 7"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("logger_test.cc:"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "Auto sync endpoints failed: unavailable");
}

TEST(LoggerDeathTest, TheDiscardingLoggersFatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(NewDiscardLogger()->Fatal("gone"), ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
