/*
 * Runs a LocationStreamer against a local HTTP server that picks its answer from the request path,
 * and checks the stream, content type or API error a GET would get. Open puts the two ways in, the
 * blocking InputStream and the callback-driven OpenOnLoop, behind one Got value, so most cases
 * hold both to the same expectations. Waits on the loops are bounded at 60 seconds, so a lost
 * callback fails a test instead of hanging it.
 */
#include "server/registry/generic/rest/streamer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "base/http/ready.h"
#include "base/http/ready_body.h"
#include "base/http/test_util.h"
#include "base/stop.h"

namespace unicorv::server::registry::generic::rest {
namespace {

namespace http = base::http;
namespace apierrors = machinery::api::errors;
namespace framer = machinery::util::framer;

// Answers "/<code>" with that status and a short reason (60000 bytes with
// the query "big"; 429 with Retry-After); "/text" with a plain text in two chunks.
void Backend(http::ServerRequest& r, http::ResponseWriter& w) {
  if (r.path == "/text") {
    http::bh::fields h;
    h.set(http::bh::field::content_type, "text/plain; charset=utf-8");
    (void)w.StartStream(200, std::move(h));
    (void)w.WriteChunk("line one\n");
    (void)w.WriteChunk("line two\n");
    (void)w.WriteChunk("");
    return;
  }
  // Drops the leading slash, so "/404" gives 404. std::stoi throws on a path that is not a number,
  // so a new textual path needs its own branch above.
  int code = std::stoi(r.path.substr(1));
  // 60000 bytes is more than kMaxBodyBytes (50000), so a capped message can be told from the whole
  // body.
  std::string body = r.raw_query == "big" ? std::string(60000, 'x') : "the reason";
  http::Response res{static_cast<http::bh::status>(code), 11};
  if (code == 429) res.set(http::bh::field::retry_after, "60");
  res.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  res.prepare_payload();
  (void)w.Send(std::move(res));
}

std::string ReadAll(framer::ReadCloser& rc) {
  std::string out;
  // Smaller than either chunk of "/text": its 18 bytes take at least three reads.
  char buf[7];
  for (;;) {
    auto r = rc.Read(buf);
    // Appended before the status is looked at, so bytes that arrive together with the final status
    // are kept. End of stream and failure both end the loop, and a broken stream shows as a short
    // body.
    out.append(buf, r.n);
    if (!r.status.ok()) return out;
  }
}

// The body read whole from the loops.
std::string ReadReady(http::ReadyBody& body) {
  std::string got;
  for (;;) {
    auto more = body.TryNext(got);
    // An ok result holding false is the end of the body; holding true, it means go on at once.
    // Only kErrWouldBlock leads to a wait.
    if (more.ok() && !*more) return got;
    if (!more.ok()) {
      // A failure becomes part of the returned text, so the caller's comparison fails and prints
      // the reason.
      if (!base::Is(more.status(), http::kErrWouldBlock)) return got + "<" + more.status().ToString() + ">";
      base::Notification readable;
      body.WhenReadable([&] { readable.Notify(); });
      if (!readable.WaitFor(std::chrono::seconds(60))) return got + "<no news>";
    }
  }
}

// What a GET gets of the streamer, opened on this thread or on the loops.
struct Got {
  registryrest::Error err;
  std::string content_type;
  std::string body;
};

Got Open(LocationStreamer& s, bool on_loop) {
  Got out;
  if (!on_loop) {
    auto r = s.InputStream("v1", "");
    out.err = r.err;
    out.content_type = r.content_type;
    if (r.stream) out.body = ReadAll(*r.stream);
    return out;
  }
  // EXPECT and not ASSERT, because a fatal assertion returns void and this function returns a Got.
  EXPECT_TRUE(s.OpensOnLoop());
  base::Notification done;
  registryrest::LoopOpened opened;
  s.OpenOnLoop({}, [&](registryrest::LoopOpened r) {
    opened = std::move(r);
    // Notified last: the waiting thread reads `opened` as soon as it wakes.
    done.Notify();
  });
  if (!done.WaitFor(std::chrono::seconds(60))) {
    out.err = registryrest::Error(base::Internal("never done"));
    return out;
  }
  out.err = opened.err;
  out.content_type = opened.content_type;
  if (opened.body) out.body = ReadReady(*opened.body);
  return out;
}

class StreamerTest : public ::testing::Test {
 protected:
  http::testing::TestServer server_{Backend};
  std::string Url(const std::string& path) { return "http://" + server_.addr + path; }
  LocationStreamer Streamer(const std::string& path) {
    LocationStreamer s;
    s.location = Url(path);
    // The 404 case finds this "pods" and "web" again in its error's message and details.
    s.checker = std::make_shared<GenericHttpResponseChecker>(apierrors::QualifiedResource{"", "pods"}, "web");
    return s;
  }
};

TEST_F(StreamerTest, PassesTheBackendBodyWithItsContentType) {
  LocationStreamer s = Streamer("/text");
  s.flush = true;
  // Called directly because Got carries neither the flush flag nor the stream pointer.
  auto r = s.InputStream("v1", "application/json");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_NE(r.stream, nullptr);
  EXPECT_TRUE(r.flush);
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "on the loops" : "on this thread");
    // The first round leaves "application/octet-stream" behind, which would hide the backend's
    // type in the second.
    s.content_type = "";
    Got got = Open(s, on_loop);
    ASSERT_FALSE(got.err) << got.err.Text();
    // The backend sent "text/plain; charset=utf-8"; the parameter is dropped.
    EXPECT_EQ(got.content_type, "text/plain");
    EXPECT_EQ(got.body, "line one\nline two\n");
    s.content_type = "application/octet-stream";
    EXPECT_EQ(Open(s, on_loop).content_type, "application/octet-stream");
  }
}

TEST_F(StreamerTest, NoLocationIsAnEmptyAnswer) {
  LocationStreamer s;
  auto r = s.InputStream("v1", "");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.stream, nullptr);
}

TEST_F(StreamerTest, RefusalsBecomeAPIErrors) {
  struct Case {
    std::string path;
    int code;
    std::string reason;
    std::string message;
    // Zero skips the Retry-After check, as an empty message skips the message check.
    int retry_after = 0;
  } cases[] = {
      {"/400", 400, "BadRequest", "the reason"},
      {"/500", 500, "InternalError", "Internal error occurred: the reason"},
      {"/404", 404, "NotFound", "the server could not find the requested resource ( pods web)"},
      {"/403", 403, "Forbidden", ""},
      {"/429", 429, "Timeout", "", 60},
  };
  for (bool on_loop : {false, true}) for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (on_loop ? " on the loops" : " on this thread"));
    LocationStreamer s = Streamer(c.path);
    Got r = Open(s, on_loop);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.body, "");
    const apierrors::StatusError* se = apierrors::AsStatusError(r.err);
    ASSERT_NE(se, nullptr) << r.err.Text();
    EXPECT_EQ(se->Status().Code, c.code);
    EXPECT_EQ(se->Status().Reason, c.reason);
    if (!c.message.empty()) {
      EXPECT_EQ(se->Status().Message, c.message);
    }
    if (c.retry_after > 0) {
      ASSERT_TRUE(se->Status().Details.has_value());
      EXPECT_EQ(se->Status().Details->RetryAfterSeconds, c.retry_after);
    }
    if (c.code == 404) {
      ASSERT_TRUE(se->Status().Details.has_value());
      EXPECT_EQ(se->Status().Details->Name, "web");
      EXPECT_EQ(se->Status().Details->Kind, "pods");
    }
  }
}

// Uses 400 because its message is the body alone, while a 500 puts "Internal error occurred: " in
// front and would blur the exact length.
TEST_F(StreamerTest, RefusalBodyIsCapped) {
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "on the loops" : "on this thread");
    LocationStreamer s = Streamer("/400?big");
    Got r = Open(s, on_loop);
    const apierrors::StatusError* se = apierrors::AsStatusError(r.err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Status().Message, std::string(GenericHttpResponseChecker::kMaxBodyBytes, 'x'));
  }
}

// The socket listens but is never accepted from. The system still completes the connection, so the
// dial succeeds and only the wait for the answer's head can fail.
TEST_F(StreamerTest, ABackendThatNeverAnswersFailsAtTheHeadDeadline) {
  // Takes the connection and the request, and never answers.
  auto lfd = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(lfd.ok()) << lfd.status().ToString();
  // No checker is set, so the 504 has to come from opening the location itself.
  LocationStreamer s;
  s.location = "http://" + http::LocalAddress(*lfd) + "/log";
  s.head_timeout = std::chrono::milliseconds(100);
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "on the loops" : "on this thread");
    Got r = Open(s, on_loop);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.body, "");
    EXPECT_NE(r.err.Text().find("timeout awaiting response headers"), std::string::npos) << r.err.Text();
    const apierrors::StatusError* se = apierrors::AsStatusError(r.err);
    ASSERT_NE(se, nullptr) << r.err.Text();
    EXPECT_EQ(se->Status().Code, 504);  // a gateway's time-out
  }
  ::close(*lfd);
}

TEST_F(StreamerTest, TheRestOfTheBodyIsHandedOverUnread) {
  // The streamer is a temporary that is gone after this statement, so the result must stand
  // without it.
  auto r = Streamer("/text").InputStream("v1", "");
  ASSERT_FALSE(r.err) << r.err.Text();
  // The stream of a blocking open can also be a LoopStream, whose TakeReady gives the body to the
  // loops.
  auto* loop = dynamic_cast<registryrest::LoopStream*>(r.stream.get());
  ASSERT_NE(loop, nullptr);
  auto body = loop->TakeReady();
  ASSERT_NE(body, nullptr);
  std::string got;
  for (;;) {
    auto more = body->TryNext(got);
    if (more.ok() && !*more) break;
    if (!more.ok()) {
      ASSERT_TRUE(base::Is(more.status(), http::kErrWouldBlock)) << more.status().ToString();
      base::Notification readable;
      body->WhenReadable([&] { readable.Notify(); });
      ASSERT_TRUE(readable.WaitFor(std::chrono::seconds(60)));
    }
  }
  // The first line is included, so opening the stream has not used up any of the body.
  EXPECT_EQ(got, "line one\nline two\n");
}

}  // namespace
}  // namespace unicorv::server::registry::generic::rest
