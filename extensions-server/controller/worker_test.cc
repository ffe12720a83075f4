// One worker step of the definition controllers: a failed key is reported
// as "<key> failed with: <cause>" and comes back with back-off; a key that
// syncs forgets its back-off; a shut-down queue ends the worker.
#include "extensions-server/controller/worker.h"

#include <gtest/gtest.h>

#include "client/util/workqueue/rate_limiting_queue.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::extensions_server::controller {
namespace {

namespace runtime = ::unicorv::machinery::util::runtime;
namespace workqueue = ::unicorv::client::util::workqueue;
using Error = ::unicorv::machinery::util::errors::Error;

TEST(ProcessNextWorkItem, FailureReportedAndRetriedSuccessForgets) {
  std::vector<std::string> reported;
  struct Restore {
    std::vector<runtime::ErrorHandler> saved = runtime::ErrorHandlers();
    ~Restore() { runtime::ErrorHandlers() = saved; }
  } restore;
  runtime::ErrorHandlers() = {
      [&](const base::Status& st, const runtime::SourceLocation&) { reported.push_back(st.message()); }};

  auto q = workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(), "definition-worker-test");
  q->Add("widgets.stable.sample.test");
  Error answer = base::Unavailable("the object has been modified");
  std::vector<std::string> synced;
  SyncFunc sync = [&](const std::string& key) {
    synced.push_back(key);
    return answer;
  };

  ASSERT_TRUE(ProcessNextWorkItem(*q, sync));
  EXPECT_EQ(reported,
            std::vector<std::string>{"widgets.stable.sample.test failed with: the object has been modified"});
  ASSERT_EQ(q->NumRequeues("widgets.stable.sample.test"), 1) << "retried with back-off";

  // The key comes back once its back-off has passed; this time it syncs.
  answer = Error();
  ASSERT_TRUE(ProcessNextWorkItem(*q, sync));
  EXPECT_EQ(synced.size(), 2u);
  EXPECT_EQ(q->NumRequeues("widgets.stable.sample.test"), 0) << "a synced key starts its back-off afresh";
  EXPECT_EQ(reported.size(), 1u);

  q->ShutDown();
  EXPECT_FALSE(ProcessNextWorkItem(*q, sync));
  EXPECT_EQ(synced.size(), 2u);
}

}  // namespace
}  // namespace unicorv::extensions_server::controller
