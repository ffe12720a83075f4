/*
 * Checks how request parameters become Options, how resize events travel from JSON bytes through
 * SizeQueue to a consumer, and how outcomes become statuses and error-stream bytes. The resize
 * tests take sizes both ways, by Next on another thread than the decoder's and through a function
 * set with Deliver. Where order between threads matters, joins and notifications fix it rather
 * than sleeps. The status test captures the log, since part of what it checks is which failures
 * reach the process's error handler.
 */
#include "pkg/corvlet/server/remotecommand/remotecommand.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/stop.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::corvlet::server::remotecommand {
namespace {

// An empty content type leaves the header out altogether, while the body is set even for a GET, so
// a case can show that a body is ignored.
base::http::ServerRequest Request(const std::string& query, base::http::bh::verb method = base::http::bh::verb::get,
                                  const std::string& content_type = "", const std::string& body = "") {
  base::http::ServerRequest r;
  r.raw_query = query;
  r.msg.method(method);
  if (!content_type.empty()) r.msg.set(base::http::bh::field::content_type, content_type);
  r.msg.body() = body;
  return r;
}

TEST(Options, FromTheQueryAndAPostedForm) {
  using base::http::bh::verb;
  constexpr char kForm[] = "application/x-www-form-urlencoded";
  struct Case {
    std::string query;
    verb method = verb::get;
    std::string content_type, body;
    std::optional<Options> want;  // nullopt: refused
  } cases[] = {
      {"input=1&output=1&tty=1", verb::get, "", "", Options{.Stdin = true, .Stdout = true, .TTY = true}},
      {"output=1&error=1", verb::get, "", "", Options{.Stdout = true, .Stderr = true}},
      {"tty=1&error=1", verb::get, "", "", std::nullopt},  // stderr goes with a terminal, nothing is left
      {"output=true", verb::get, "", "", std::nullopt},    // only "1" switches a stream on
      {"", verb::get, "", "", std::nullopt},
      // A posted form counts, before the query.
      {"", verb::post, kForm, "output=1&tty=1", Options{.Stdout = true, .TTY = true}},
      {"input=1", verb::post, "application/x-www-form-urlencoded; charset=utf-8", "output=1",
       Options{.Stdin = true, .Stdout = true}},
      {"output=1", verb::post, kForm, "output=0", std::nullopt},
      // Only a url-encoded body of a POST, PUT or PATCH is a form.
      {"", verb::post, "application/json", "output=1", std::nullopt},
      {"", verb::get, kForm, "output=1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = NewOptions(Request(c.query, c.method, c.content_type, c.body));
    // A refusal is checked by its message too, so a case cannot pass because of some other error.
    if (!c.want) {
      ASSERT_FALSE(o.ok()) << c.query;
      EXPECT_EQ(o.status().message(), "you must specify at least 1 of stdin, stdout, stderr");
    } else {
      ASSERT_TRUE(o.ok()) << c.query;
      EXPECT_EQ(*o, *c.want) << c.query;
    }
  }
}

// Decodes `wire` and gives the sizes the runtime took, in order: by Next
// on a thread of the runtime's, or handed to its function on the decoder's.
std::vector<std::pair<int, int>> Decode(const std::string& wire, bool delivered) {
  framer::StringReader in(wire);
  SizeQueue q;
  std::vector<std::pair<int, int>> got;
  // With a sink in place before decoding starts, Push calls it directly, so one thread does
  // everything. Without one, Push waits for Next, and decoding on this same thread would block at
  // the first size.
  if (delivered) {
    q.Deliver([&](TerminalSize s) { got.emplace_back(s.Width, s.Height); });
    DecodeResizeEvents(in, q);
    return got;
  }
  // The loop below ends because the decoder closes its queue when the input ends or a value fails;
  // only then can the join return.
  std::thread t([&] { DecodeResizeEvents(in, q); });
  while (auto s = q.Next()) got.emplace_back(s->Width, s->Height);
  t.join();
  return got;
}

TEST(Resize, EventsDecodeUntilTheFirstBadOne) {
  using V = std::vector<std::pair<int, int>>;
  for (bool delivered : {false, true}) {
    SCOPED_TRACE(delivered ? "delivered" : "taken by Next");
    EXPECT_EQ(Decode(R"({"Width":100,"Height":40}{"width":120,"height":50})", delivered),
              (V{{100, 40}, {120, 50}}));
    // 70000 is above 65535, and a bad value ends the decoding, so the valid 3 by 4 after it is not
    // given either.
    EXPECT_EQ(Decode(" {\"Width\":1,\"Height\":2}\n{\"Width\":70000,\"Height\":2}{\"Width\":3,\"Height\":4}",
                     delivered),
              (V{{1, 2}}));
    EXPECT_EQ(Decode(R"({"Width":"wide"}{"Width":3,"Height":4})", delivered), V{});
    EXPECT_EQ(Decode("42", delivered), V{});
    // The braces inside the string must not be taken for the end of one object and the start of
    // another, and an unknown key is skipped whatever its type.
    EXPECT_EQ(Decode(R"({"Width":5,"Height":6,"extra":"}{"})", delivered), (V{{5, 6}}));
    // The object is 5002 bytes, above kMaxEvent's 4096. Within the bound it would decode as an
    // object without keys and give one size, so an empty result shows that the bound holds.
    EXPECT_EQ(Decode("{" + std::string(5000, ' ') + "}", delivered), V{}) << "an event is bounded";
  }
}

TEST(Resize, ASizeWaitingBeforeDeliverGoesFirstAndNoneAfterClose) {
  SizeQueue q;
  bool pushed = false;
  // Whether this push queues before Deliver is called or finds the sink already set, the size is
  // handed over first, because the second push starts only after both threads are joined.
  std::thread t([&] { pushed = q.Push({10, 20}); });
  std::vector<std::pair<int, int>> got;
  base::Notification in_call, release;
  std::thread d([&] {
    q.Deliver([&](TerminalSize s) {
      got.emplace_back(s.Width, s.Height);
      // Only the second call blocks, so the first size passes and Deliver can return; the second
      // then stays inside the function while Close is tried against it.
      if (got.size() == 2) {
        in_call.Notify();
        release.Wait();
      }
    });
  });
  t.join();
  d.join();
  EXPECT_TRUE(pushed) << "the waiting push was handed over";
  std::thread second([&] { EXPECT_TRUE(q.Push({30, 40})); });
  // Makes sure the second size is past Hand's look at closed_ before the closer starts; otherwise
  // Close could win and that push would answer false.
  in_call.Wait();
  // Close waits for the call under way, and nothing is handed over after it.
  std::thread closer([&] { q.Close(); });
  release.Notify();
  closer.join();
  second.join();
  EXPECT_FALSE(q.Push({50, 60}));
  // Read without a lock: the threads that wrote to it are joined.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{10, 20}, {30, 40}}));
}

TEST(Resize, OffersNeverWaitAndKeepTheLatestInOrder) {
  SizeQueue q;
  // 20 offers meet room for 16, so sizes 1 to 4 are dropped and 5 to 20 remain. No consumer runs,
  // so an Offer that waited would hang the test here.
  for (uint16_t i = 1; i <= SizeQueue::kMaxWaiting + 4; ++i) ASSERT_TRUE(q.Offer({i, i}));
  q.Close();
  // Refused, and so not queued either: the last size taken below is still 20.
  EXPECT_FALSE(q.Offer({99, 99}));
  std::vector<uint16_t> got;
  while (auto s = q.Next()) got.push_back(s->Width);
  ASSERT_EQ(got.size(), SizeQueue::kMaxWaiting);
  EXPECT_EQ(got.front(), 5);
  EXPECT_EQ(got.back(), SizeQueue::kMaxWaiting + 4);
}

TEST(Status, ByOutcomeAndVersion) {
  // Has to exist before the statuses are made, since ExecStatus and AttachStatus report failures
  // while building them.
  base::testing::LogCapture log;
  EXPECT_EQ(StatusBytes(SuccessStatus(), false), "");
  EXPECT_EQ(StatusBytes(SuccessStatus(), true), R"({"metadata":{},"status":"Success"})");
  // Gives both an error and an exit code; the code alone turns this into NonZeroExitCode rather
  // than an internal error.
  auto exit = ExecStatus(base::UnknownError("Error executing in Docker Container: 2"), ExitCode{2});
  EXPECT_EQ(StatusBytes(exit, false), "command terminated with non-zero exit code: Error executing in Docker Container: 2");
  EXPECT_EQ(StatusBytes(exit, true),
            R"({"metadata":{},"status":"Failure","message":"command terminated with non-zero exit code: )"
            R"(Error executing in Docker Container: 2","reason":"NonZeroExitCode",)"
            R"("details":{"causes":[{"reason":"ExitCode","message":"2"}]}})");
  // A failure that is no exit goes to the process's error handler, which
  // tells where it was raised; an exit is the command's own outcome.
  auto internal = AttachStatus(base::Unavailable("gone"));
  auto exec_failed = ExecStatus(base::Unavailable("no such container"), std::nullopt);
  EXPECT_EQ(exec_failed.Message, "Internal error occurred: error executing command in container: no such container");
  auto handled = [&](std::string_view text) {
    for (const auto& l : log.Lines()) {
      // Compares just the end of the line, after "] ", because what the log puts in front varies.
      if (l.ends_with(std::string("] ") + std::string(text))) return true;
    }
    return false;
  };
  EXPECT_TRUE(handled("error attaching to container: gone")) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(handled("error executing command in container: no such container"));
  EXPECT_FALSE(handled("command terminated with non-zero exit code: Error executing in Docker Container: 2"));
  EXPECT_EQ(internal.Code, 500);
  EXPECT_EQ(internal.Reason, "InternalError");
  EXPECT_EQ(internal.Message, "Internal error occurred: error attaching to container: gone");
  ASSERT_TRUE(internal.Details);
  // The cause holds the text without the "Internal error occurred: " that Message puts before it.
  EXPECT_EQ(internal.Details->Causes[0].Message, "error attaching to container: gone");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::remotecommand
