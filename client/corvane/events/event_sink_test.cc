#include "client/corvane/events/event_sink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "base/testing/log_capture.h"
#include "machinery/runtime/object.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::corvane::events {
namespace {

// Events reach the log only from the recording's verbosity on; shutting the
// broadcaster down lets its watchers handle what they hold first.
TEST(EventRecording, LoggedFromItsVerbosityOn) {
  base::testing::LogCapture logs;
  const int before = base::Verbosity();
  for (int v : {2, 3}) {
    base::SetVerbosity(v);
    EventRecording r = NewEventRecording(nullptr, "corvlet", "node1", 3);
    pkg::api::v1::Pod pod;
    pod.ObjectMeta.Name = "web";
    pod.ObjectMeta.Namespace = "default";
    pod.ObjectMeta.SelfLink = "/api/v1/namespaces/default/pods/web";
    r.recorder->Eventf(*machinery::runtime::MakeObject(pod), tools::record::kEventTypeNormal, "Checked",
                       "at verbosity {}", v);
    r.broadcaster->Shutdown();
  }
  base::SetVerbosity(before);
  auto has = [&](const std::string& text) {
    auto lines = logs.Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_FALSE(has("reason: 'Checked' at verbosity 2"));
  EXPECT_TRUE(has("reason: 'Checked' at verbosity 3"));
}

}  // namespace
}  // namespace unicorv::client::corvane::events
