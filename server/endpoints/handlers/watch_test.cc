/*
 * Runs the handler that ListResource builds in watch mode against fake pod storage and checks what
 * reaches the client and that the watch gets stopped. A test queues events or adjusts the scope
 * first, because both must be in place before the request is handled. Where the queued events end
 * the stream, the handler runs on the test's own thread; where a clock step, a hang-up or a Stop
 * ends it, the handler runs on a second thread that is joined before the response is read. The
 * last tests go through a real server and a WebSocket client, so there they wait for the stop.
 */
#include "server/endpoints/handlers/watch.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/reflect/value.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
namespace watch = machinery::watch;
using testing::MakePod;
using testing::MakeRequest;

// Each test gets a fresh scope and storage, so changing scope_ or the queued events in one test
// does not reach another.
class WatchTest : public ::testing::Test {
 protected:
  // Appends the events and marks watches to end, which lets Serve return. An empty list gives a
  // watch that ends without sending an event. The queue is not used up by a request, so a test can
  // still look at the queued objects afterwards.
  void Events(std::vector<std::pair<std::string, ObjectPtr>> evs) {
    for (auto& [t, o] : evs) pods_->watch_events.push_back({t, o});
    pods_->end_watches = true;
  }
  // Handles the request on the calling thread and returns once the stream is over. A test that has
  // to act while the watch is open starts its own thread instead.
  http::ResponseRecorder Serve(const std::string& target, const std::string& accept = "") {
    // The installer's watch/ routes force the watch.
    bool force = target.starts_with("/api/v1/watch/");
    auto h = ListResource(pods_, pods_, scope_, force, std::chrono::seconds(0));
    http::ServerRequest req = MakeRequest({.target = target, .accept = accept});
    http::ResponseRecorder w;
    h(req, w);
    return w;
  }
  RequestScope scope_ = testing::PodScope();
  std::shared_ptr<testing::FakeStorage> pods_ = testing::PodStorage();
};

TEST_F(WatchTest, JSONEventsAreOneLineEach) {
  // An ERROR event carries a status rather than a pod, so this one checks that another kind of
  // object passes through the same stream.
  metav1::Status gone;
  gone.Status_ = "Failure";
  gone.Code = 410;
  gone.Reason = "Gone";
  Events({{"ADDED", MakePod("a", "default")},
          {"MODIFIED", MakePod("a", "default")},
          {"ERROR", std::make_shared<runtime::Object>(runtime::Object::From(gone))}});
  auto w = Serve("/api/v1/namespaces/default/pods?watch=1&resourceVersion=5");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(w.streamed);
  EXPECT_EQ(w.header[http::bh::field::content_type], "application/json");
  EXPECT_EQ(pods_->last_list_options().ResourceVersion, "5");
  // The source running out of events is not enough: the handler has to stop the watch itself
  // before it returns.
  EXPECT_TRUE(pods_->last_watch()->stopped());
  std::vector<std::string> lines;
  // Cuts the body at each newline and requires one after the last event too. A body of "x\ny\n"
  // gives the lines x and y, while "x\ny" fails on y.
  for (std::string_view rest = w.body; !rest.empty();) {
    size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << "unterminated line in " << w.body;
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  // Must hold before going on, since lines[0] and lines[2] are read below.
  ASSERT_EQ(lines.size(), 3u) << w.body;
  // The three were queued together: one write.
  EXPECT_EQ(w.chunks.size(), 1u);
  machinery::reflect::Value v;
  ASSERT_TRUE(machinery::reflect::ParseJsonValue(lines[0], &v).ok()) << lines[0];
  EXPECT_EQ(v.Find("type")->as_string(), "ADDED");
  const auto* obj = v.Find("object");
  ASSERT_TRUE(obj && obj->is_map()) << lines[0];
  EXPECT_EQ(obj->Find("kind")->as_string(), "Pod");
  EXPECT_EQ(obj->Find("apiVersion")->as_string(), "v1");
  // The link is built from the request path plus the object's name:
  // /api/v1/namespaces/default/pods and then /a.
  EXPECT_EQ(obj->Find("metadata")->Find("selfLink")->as_string(), "/api/v1/namespaces/default/pods/a");
  // This parses into v again, so obj, which was found in the old value, must not be used from here
  // on.
  ASSERT_TRUE(machinery::reflect::ParseJsonValue(lines[2], &v).ok());
  EXPECT_EQ(v.Find("type")->as_string(), "ERROR");
  EXPECT_EQ(v.Find("object")->Find("reason")->as_string(), "Gone");
  // The shared event object was not written to.
  EXPECT_EQ(machinery::api::meta::Accessor(*pods_->watch_events[0].object).value()->SelfLink, "");
}

TEST_F(WatchTest, ProtobufEventsAreLengthFrames) {
  Events({{"ADDED", MakePod("a", "default")}, {"DELETED", MakePod("a", "default")}});
  // The target has no watch parameter; the watch/ path alone makes Serve force the watch.
  auto w = Serve("/api/v1/watch/namespaces/default/pods", "application/vnd.corvane.protobuf;stream=watch");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header[http::bh::field::content_type], "application/vnd.corvane.protobuf;stream=watch");
  size_t frames = 0;
  for (std::string_view rest = w.body; !rest.empty(); ++frames) {
    ASSERT_GE(rest.size(), 4u);
    // The length is four bytes, highest first: 00 00 01 02 means 256 + 2 = 258 bytes. The casts to
    // unsigned char matter because a plain char may be signed, and a byte such as 0x80 would then
    // spread ones over the higher bits.
    uint32_t n = (uint32_t{static_cast<unsigned char>(rest[0])} << 24) |
                 (uint32_t{static_cast<unsigned char>(rest[1])} << 16) |
                 (uint32_t{static_cast<unsigned char>(rest[2])} << 8) | static_cast<unsigned char>(rest[3]);
    // Checked before cutting, because remove_prefix past the end of a string_view is undefined.
    ASSERT_GE(rest.size(), 4 + n);
    std::string_view frame = rest.substr(4, n);
    // Field 1 (type) first, then field 2 whose raw bytes hold the enveloped pod.
    EXPECT_EQ(frame[0], 0x0a);
    // The explicit length 4 keeps the zero byte in the searched string; built from the literal
    // alone it would end before it.
    EXPECT_NE(frame.find(std::string("cvz\0", 4)), std::string_view::npos);
    rest.remove_prefix(4 + n);
  }
  EXPECT_EQ(frames, 2u);
}

// A namer that cannot link an object: the event still reaches the client,
// without a link, and the stream goes on to the next one.
TEST_F(WatchTest, AnEventWhoseObjectCannotBeLinkedIsStillSent) {
  // Forwards each call to the real namer except SetSelfLink, so that setting the link is the one
  // step that fails.
  struct Unlinkable final : ScopeNamer {
    std::shared_ptr<const ScopeNamer> real;
    base::Result<std::string> GenerateLink(const request::RequestInfo& info, runtime::Object& obj) const override {
      return real->GenerateLink(info, obj);
    }
    std::string GenerateListLink(const http::ServerRequest& req) const override { return real->GenerateListLink(req); }
    std::pair<std::pair<std::string, std::string>, Error> Name(const http::ServerRequest& req) const override {
      return real->Name(req);
    }
    std::pair<std::string, Error> Namespace(const http::ServerRequest& req) const override {
      return real->Namespace(req);
    }
    std::pair<std::pair<std::string, std::string>, Error> ObjectName(runtime::Object& obj) const override {
      return real->ObjectName(obj);
    }
    Error SetSelfLink(runtime::Object&, const std::string&) const override {
      return Error(base::Internal("no link for this object"));
    }
  };
  auto namer = std::make_shared<Unlinkable>();
  // The old namer has to be saved before scope_.Namer is replaced. The other way round, real would
  // point to this object and each forwarded call would recurse without end.
  namer->real = scope_.Namer;
  scope_.Namer = namer;
  Events({{"ADDED", MakePod("a", "default")}, {"MODIFIED", MakePod("b", "default")}});
  auto w = Serve("/api/v1/namespaces/default/pods?watch=1");
  ASSERT_EQ(w.status, 200) << w.body;
  std::vector<std::string> names;
  for (std::string_view rest = w.body; !rest.empty();) {
    size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << w.body;
    machinery::reflect::Value v;
    ASSERT_TRUE(machinery::reflect::ParseJsonValue(rest.substr(0, nl), &v).ok()) << w.body;
    const auto* meta = v.Find("object")->Find("metadata");
    names.push_back(meta->Find("name")->as_string());
    const auto* link = meta->Find("selfLink");
    // A missing selfLink and an empty one both count as no link.
    EXPECT_TRUE(link == nullptr || link->as_string().empty()) << w.body;
    rest.remove_prefix(nl + 1);
  }
  // Finding b after a shows that the failure on the first event did not end the stream.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(WatchTest, YAMLCannotCarryAWatch) {
  Events({});
  auto w = Serve("/api/v1/namespaces/default/pods?watch=true", "application/yaml");
  EXPECT_EQ(w.status, 406);
  EXPECT_NE(w.body.find("application/json;stream=watch, application/vnd.corvane.protobuf;stream=watch"),
            std::string::npos)
      << w.body;
  // The watch was already open when the format was refused, so the error path has to stop it as
  // well.
  EXPECT_TRUE(pods_->last_watch()->stopped());
}

TEST_F(WatchTest, ANamedWatchSelectsTheObjectAndRefusesAFieldSelector) {
  Events({});
  auto w = Serve("/api/v1/watch/namespaces/default/pods/foo");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.streamed);
  ASSERT_TRUE(pods_->last_list_options().FieldSelector);
  EXPECT_EQ(pods_->last_list_options().FieldSelector->String(), "metadata.name=foo");
  // %3D is an escaped equals sign, so the selector reads spec.nodeName=x. It is refused next to
  // the name foo in the path, which itself becomes a field selector, as checked above.
  w = Serve("/api/v1/watch/namespaces/default/pods/foo?fieldSelector=spec.nodeName%3Dx");
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("both a name and a field selector provided; please provide one or the other."),
            std::string::npos);
}

// The start of a watch is logged with its time-out as a duration.
TEST_F(WatchTest, TheStartIsLoggedWithItsTimeOut) {
  base::InitLogging();
  const int was = base::Verbosity();
  base::SetVerbosity(2);
  Events({});
  ::testing::internal::CaptureStderr();
  // 90 seconds should appear as 1m30s, and the selectors that were not given as empty values.
  auto w = Serve("/api/v1/namespaces/default/pods?watch=1&resourceVersion=5&timeoutSeconds=90");
  std::string log = ::testing::internal::GetCapturedStderr();
  // The verbosity outlives this test, so the old value is put back before the checks.
  base::SetVerbosity(was);
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(log.find("Starting watch for /api/v1/namespaces/default/pods, rv=5 labels= fields= timeout=1m30s"),
            std::string::npos)
      << log;
}

TEST_F(WatchTest, TheTimeOutEndsTheStreamAndStopsTheWatch) {
  base::clock::FakeClock clock;
  // The handler is built after this, so it gets the scope with the fake clock. The clock is a
  // local and has to outlive the handler's thread, which the join ensures.
  scope_.Clock = &clock;
  http::ResponseRecorder w;
  auto h = ListResource(pods_, pods_, scope_, false, std::chrono::seconds(0));
  std::jthread t([&] {
    http::ServerRequest req = MakeRequest({.target = "/api/v1/namespaces/default/pods?watch=1&timeoutSeconds=60"});
    h(req, w);
  });
  // Waits until the handler has set its timer. A step taken earlier would move the clock before
  // the time-out starts counting, and the 60 seconds would then end later than expected.
  clock.BlockUntilWaiters(1);
  // Checks both sides of the limit: at 59 seconds the watch is still open, and one more second
  // makes 60 and ends it.
  clock.Step(std::chrono::seconds(59));
  EXPECT_FALSE(pods_->last_watch()->stopped());
  clock.Step(std::chrono::seconds(1));
  t.join();
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(pods_->last_watch()->stopped());
  EXPECT_EQ(w.body, "");
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers

namespace unicorv::server::endpoints::handlers {
namespace {

TEST_F(WatchTest, AHugeTimeoutDoesNotWrapAround) {
  base::clock::FakeClock clock;
  scope_.Clock = &clock;
  http::ResponseRecorder w;
  // With a wrapped (negative) time-out the minimum request time-out would
  // take over and end the watch within two seconds.
  auto h = ListResource(pods_, pods_, scope_, false, std::chrono::seconds(1));
  std::jthread t([&] {
    http::ServerRequest req =
        MakeRequest({.target = "/api/v1/namespaces/default/pods?watch=1&timeoutSeconds=9223372036854775807"});
    h(req, w);
  });
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::hours(24 * 365));
  EXPECT_FALSE(pods_->last_watch()->stopped());
  // Nothing else ends this watch, so the test stops it; otherwise the join would wait forever.
  pods_->last_watch()->Stop();
  t.join();
  EXPECT_EQ(w.status, 200);
}

// A watch without a time-out of its own (none, 0 or a negative one) ends
// after one to two minimum request time-outs, drawn anew for every watch;
// its own time-out wins over the minimum.
TEST_F(WatchTest, WithoutItsOwnTimeOutAWatchEndsWithinTwoMinimumTimeOuts) {
  // With a minimum of 100 seconds, the drawn time-outs must lie between 100 and 200.
  constexpr auto kMin = std::chrono::seconds(100);
  struct Case {
    std::string query;
    int first, last;  // the whole second of the clock by which it has ended
  };
  const std::vector<Case> cases = {
      {"", 100, 200},
      {"&timeoutSeconds=0", 100, 200},
      {"&timeoutSeconds=-5", 100, 200},
      {"&timeoutSeconds=30", 30, 30},
  };
  std::set<int> drawn;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      base::clock::FakeClock clock;
      scope_.Clock = &clock;
      auto h = ListResource(pods_, pods_, scope_, false, kMin);
      http::ResponseRecorder w;
      std::jthread t([&] {
        http::ServerRequest req = MakeRequest({.target = "/api/v1/namespaces/default/pods?watch=1" + c.query});
        h(req, w);
      });
      clock.BlockUntilWaiters(1);  // the time-out's timer
      int ended = 0;
      // Moves on one second at a time until the timer is gone and counts the steps. A time-out of
      // 137.4 seconds fires on step 138, so ended is the time-out rounded up to a whole second.
      while (clock.Waiters() > 0 && ended < 300) {
        clock.Step(std::chrono::seconds(1));
        ++ended;
      }
      t.join();
      EXPECT_GE(ended, c.first);
      EXPECT_LE(ended, c.last);
      EXPECT_TRUE(pods_->last_watch()->stopped());
      // The fixed 30-second case is left out: its value next to a single repeated draw would make
      // two, and the check below would pass without any variation. That leaves nine draws, of
      // which at least two must differ.
      if (c.first != c.last) drawn.insert(ended);
    }
  }
  EXPECT_GT(drawn.size(), 1u) << "every watch drew the same time-out";
}

// Events is not called here, so the stream does not end by itself and the hang-up is what ends it.
TEST_F(WatchTest, TheClientLeavingEndsTheStream) {
  std::stop_source gone;
  http::ResponseRecorder w;
  auto h = ListResource(pods_, pods_, scope_, false, std::chrono::seconds(0));
  std::jthread t([&] {
    http::ServerRequest req = MakeRequest({.target = "/api/v1/namespaces/default/pods?watch=1"});
    req.gone = gone.get_token();
    h(req, w);
  });
  // Wait for the watch to be open, then hang up.
  ASSERT_TRUE(pods_->WaitWatch());
  gone.request_stop();
  t.join();
  EXPECT_TRUE(pods_->last_watch()->stopped());
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers

#include "base/http/test_util.h"
#include "server/util/wsstream/test_util.h"

namespace unicorv::server::endpoints::handlers {
namespace {

TEST_F(WatchTest, WebSocketMessagesOnePerEvent) {
  Events({{"ADDED", MakePod("a", "default")}, {"DELETED", MakePod("a", "default")}});
  http::Mux mux;
  // The client script asks for /ws: a forced watch there.
  mux.Handle("/ws", ListResource(pods_, pods_, scope_, true, std::chrono::seconds(0)));
  http::testing::TestServer server(mux.AsHandler());
  ASSERT_TRUE(server.error.ok());
  std::string port = server.addr.substr(server.addr.rfind(':') + 1);
  std::string out = util::wsstream::testing::RunClient(port, "-", "same", "recvall");
  ASSERT_TRUE(out.starts_with("status 101 -\ntext {\"type\":\"ADDED\",\"object\":{\"kind\":\"Pod\"")) << out;
  EXPECT_NE(out.find("\ntext {\"type\":\"DELETED\""), std::string::npos) << out;
  // 1000 is the WebSocket code for a normal closure, sent once the queued events have run out.
  EXPECT_TRUE(out.ends_with("close 1000\n")) << out;
  // The handler runs on a server thread and may still be finishing when the client has exited, so
  // this waits instead of looking once.
  EXPECT_TRUE(pods_->last_watch()->WaitStopped());
  // Without an Origin, or from another site: refused, and the watch stopped.
  EXPECT_EQ(util::wsstream::testing::RunClient(port, "-", "-", "recvall"), "status 403 -\n");
  EXPECT_TRUE(pods_->last_watch()->WaitStopped());
  EXPECT_EQ(util::wsstream::testing::RunClient(port, "-", "https://evil.example", "recvall"), "status 403 -\n");
}

// No events are queued and storage is not told to end the watch, so it is the client's leaving
// that must stop it.
TEST_F(WatchTest, TheWebSocketClientClosingEndsTheWatch) {
  http::Mux mux;
  mux.Handle("/ws", ListResource(pods_, pods_, scope_, true, std::chrono::seconds(0)));
  http::testing::TestServer server(mux.AsHandler());
  ASSERT_TRUE(server.error.ok());
  std::string port = server.addr.substr(server.addr.rfind(':') + 1);
  // The client sends a message (read and dropped) and leaves.
  std::string out = util::wsstream::testing::RunClient(port, "-", "same", "text:hello");
  EXPECT_EQ(out, "status 101 -\n");
  // Makes sure a watch was opened at all before the pointer is followed.
  ASSERT_TRUE(pods_->last_watch());
  EXPECT_TRUE(pods_->last_watch()->WaitStopped());
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
