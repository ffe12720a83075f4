/*
 * Checks event writing from both ends. One test runs the sink against a local HTTP server and
 * compares the requests it received; the other records through a broadcaster without a client and
 * searches the captured log. Both wait for the work to finish before they look at the results.
 */
#include "client/corvane/events/event_sink.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/http/test_util.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/runtime/object.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::corvane::events {
namespace {

namespace bh = base::http::bh;

// The sink over the events client of every namespace writes each event to
// the event's own namespace: create, update and a strategic-merge patch.
TEST(EventSinkImpl, WritesEachEventInItsOwnNamespace) {
  base::Mutex mu;
  std::vector<std::string> seen;
  base::http::testing::TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      // The content type is kept because it is what shows which kind of patch was sent.
      seen.push_back(std::string(r.msg.method_string()) + " " + std::string(r.msg.target()) + " " +
                     std::string(r.msg[bh::field::content_type]));
    }
    base::http::Response res{bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    // The event sent below sets no resource version, so reading back "3" shows that Create returns
    // the server's answer and not its argument.
    res.body() = R"({"kind":"Event","apiVersion":"v1","metadata":{"name":"e1","namespace":"x","resourceVersion":"3"}})";
    (void)w.Send(std::move(res));
  });
  rest::Config c;
  c.Host = server.Url("");
  c.QPS = -1;
  auto cs = *Clientset::NewForConfig(c);
  EventSinkImpl sink(cs->CoreV1()->Events(""));
  pkg::api::Event e;
  e.ObjectMeta.Name = "e1";
  e.ObjectMeta.Namespace = "x";
  auto [created, cerr] = sink.Create(e);
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(created.ObjectMeta.ResourceVersion, "3");
  EXPECT_FALSE(sink.Update(e).second);
  EXPECT_FALSE(sink.Patch(e, R"({"count":2})").second);
  base::MutexLock l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /api/v1/namespaces/x/events application/json",
                      "PUT /api/v1/namespaces/x/events/e1 application/json",
                      "PATCH /api/v1/namespaces/x/events/e1 application/strategic-merge-patch+json",
                  }));
}

// Events reach the log only from the recording's verbosity on; shutting the
// broadcaster down lets its watchers handle what they hold first.
TEST(EventRecording, LoggedFromItsVerbosityOn) {
  base::testing::LogCapture logs;
  const int before = base::Verbosity();
  // The two levels lie on either side of the recording's own 3: at 2 the line is dropped, at 3 it
  // is logged.
  for (int v : {2, 3}) {
    base::SetVerbosity(v);
    EventRecording r = NewEventRecording(nullptr, "corvlet", "node1", 3);
    pkg::api::v1::Pod pod;
    pod.ObjectMeta.Name = "web";
    pod.ObjectMeta.Namespace = "default";
    pod.ObjectMeta.SelfLink = "/api/v1/namespaces/default/pods/web";
    r.recorder->Eventf(*machinery::runtime::MakeObject(pod), tools::record::kEventTypeNormal, "Checked",
                       "at verbosity {}", v);
    // This must come before the next pass changes the verbosity. The level is read when a line is
    // handled, so an event from the pass at 2 handled late, at 3, would be logged and fail the
    // test.
    r.broadcaster->Shutdown();
  }
  // The level outlives this test, so it is put back for the tests that follow.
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
