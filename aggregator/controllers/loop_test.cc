// One worker step of the aggregator's controllers: a failed key is reported
// with the key, the controller's separator and the cause, and comes back
// with back-off; a key that syncs forgets its back-off; a shut-down queue
// ends the worker.
#include "aggregator/controllers/loop.h"

#include <gtest/gtest.h>

#include "machinery/util/runtime/runtime.h"

namespace unicorv::aggregator::controllers {
namespace {

namespace runtime = ::unicorv::machinery::util::runtime;

struct Reported {
  std::vector<std::string> messages;
  std::vector<runtime::ErrorHandler> saved = runtime::ErrorHandlers();
  Reported() {
    runtime::ErrorHandlers() = {
        [this](const base::Status& st, const runtime::SourceLocation&) { messages.push_back(st.message()); }};
  }
  ~Reported() { runtime::ErrorHandlers() = saved; }
};

TEST(ProcessNextWorkItem, FailureReportedAndRetriedSuccessForgets) {
  // The registration controllers put a blank before the colon, the
  // availability controller does not.
  for (const char* sep : {" failed with : ", " failed with: "}) {
    Reported reported;
    auto q = NewQueue("aggregator-loop-test");
    q->Add("v1beta1.apps");
    base::Status answer = base::Unavailable("the object has been modified");
    std::vector<std::string> synced;
    auto sync = [&](const std::string& key) {
      synced.push_back(key);
      return answer;
    };

    ASSERT_TRUE(ProcessNextWorkItem(*q, sync, sep));
    EXPECT_EQ(reported.messages,
              std::vector<std::string>{std::string("v1beta1.apps") + sep + "the object has been modified"});
    ASSERT_EQ(q->NumRequeues("v1beta1.apps"), 1) << sep;

    // The key comes back once its back-off has passed; this time it syncs.
    answer = base::OkStatus();
    ASSERT_TRUE(ProcessNextWorkItem(*q, sync, sep));
    EXPECT_EQ(synced, (std::vector<std::string>{"v1beta1.apps", "v1beta1.apps"}));
    EXPECT_EQ(q->NumRequeues("v1beta1.apps"), 0) << "a synced key starts its back-off afresh";
    EXPECT_EQ(reported.messages.size(), 1u);
    EXPECT_EQ(q->Len(), 0);

    q->ShutDown();
    EXPECT_FALSE(ProcessNextWorkItem(*q, sync, sep));
    EXPECT_EQ(synced.size(), 2u);
  }
}

}  // namespace
}  // namespace unicorv::aggregator::controllers
