/*
 * Drives RespLogger around an in-memory recorder and compares the status, captured stack, added
 * notes and finished log line with exact text. Requests come from Req and responses from Res, so
 * the expected lines share one method, target, agent and peer. The cases cover whole responses,
 * streams, nested wrapping and connections taken over by a handler.
 */
#include "server/server/httplog/httplog.h"

#include <gtest/gtest.h>

#include "base/http/hijack_testing.h"

namespace unicorv::server::server::httplog {
namespace {

namespace http = base::http;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the fixed request below has to stay valid.
http::ServerRequest Req() {
  http::Request msg{http::bh::verb::get, "/api/v1/pods?watch=1", 11};
  msg.insert(http::bh::field::user_agent, "curl/7");
  auto r = http::MakeServerRequest(std::move(msg), {.remote_addr = "127.0.0.1:5000"});
  return std::move(*r);
}

http::Response Res(int status, std::string body) {
  http::Response res{static_cast<http::bh::status>(status), 11};
  res.body() = std::move(body);
  return res;
}

TEST(RespLogger, RecordsStatusStackAndErrorBodyByTheRule) {
  struct Case {
    int status;
    bool stack;
  } cases[] = {{200, false}, {404, false}, {499, false}, {500, true}, {503, true}, {100, true}, {101, false}};
  // The rows sit on the edges of the default rule: 499 takes no stack and 500 does, while 100 does
  // and 101 does not.
  for (const auto& c : cases) {
    auto req = Req();
    http::ResponseRecorder rec;
    RespLogger rl(req, rec);
    ASSERT_TRUE(rl.Send(Res(c.status, "boom")).ok());
    EXPECT_EQ(rl.status(), c.status);
    EXPECT_EQ(!rl.status_stack().empty(), c.stack) << c.status;
    // The truth of the comparison is matched against c.stack, so one line checks both ways: status
    // 500 must note exactly this text, status 200 must not.
    EXPECT_EQ(rl.added_info() == "\nlogging error output: \"boom\"\n", c.stack) << c.status << rl.added_info();
    EXPECT_EQ(rec.status, c.status);
  }
}

TEST(RespLogger, LineShowsMethodTargetStatusNotesAgentsAndPeer) {
  auto req = Req();
  http::ResponseRecorder rec;
  RespLogger rl(req, rec);
  rl.Addf("impersonating {}", "bob");
  ASSERT_TRUE(rl.Send(Res(200, "ok")).ok());
  // 1234567ns prints as 1.234567ms. The note added by Addf starts on its own line, before the
  // agent and peer.
  EXPECT_EQ(rl.Line(1234567ns), "GET /api/v1/pods?watch=1: (1.234567ms) 200\nimpersonating bob [[curl/7] 127.0.0.1:5000]");
}

TEST(RespLogger, StreamWithoutStatusRecordsNothingUntilWrittenAndCustomRule) {
  auto req = Req();
  http::ResponseRecorder rec;
  RespLogger rl(req, rec);
  rl.StacktraceWhen(StatusIsNot({200}));
  // Before anything is sent the status prints as 0, and the match must start right where the
  // method and target end.
  EXPECT_EQ(rl.Line(0ns).find("(0s) 0 "), std::string("GET /api/v1/pods?watch=1: ").size());
  // The stack is taken when the stream starts, before a chunk is written; the custom rule makes
  // 201 qualify.
  ASSERT_TRUE(rl.StartStream(201, {}).ok());
  EXPECT_FALSE(rl.status_stack().empty());
  ASSERT_TRUE(rl.WriteChunk("x").ok());
  EXPECT_EQ(rl.added_info(), "\nlogging error output: \"x\"\n");
}

TEST(RespLogger, LogOfFindsTheLoggerOrPassesThrough) {
  auto req = Req();
  http::ResponseRecorder rec;
  RespLogger rl(req, rec);
  EXPECT_EQ(&LogOf(rl), static_cast<Logger*>(&rl));
  Logger& pass = LogOf(rec);
  // A plain recorder holds no logger, so LogOf must hand out some other one that still accepts
  // notes.
  EXPECT_NE(&pass, static_cast<Logger*>(&rl));
  pass.Addf("goes to the log {}", 1);  // must not crash
}

TEST(RespLoggerDeathTest, WrappingTwiceIsFatal) {
  auto req = Req();
  http::ResponseRecorder rec;
  RespLogger rl(req, rec);
  // The statement runs in a child process, whose exit code 255 is the expected result.
  EXPECT_EXIT({ RespLogger again(req, rl); }, ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace unicorv::server::server::httplog

namespace unicorv::server::server::httplog {
namespace {

TEST(RespLogger, ATakeOverPassesThroughAndIsLogged) {
  auto req = Req();
  http::testing::HijackingRecorder rec;
  RespLogger rl(req, rec);
  ASSERT_TRUE(rl.Hijack().ok());
  EXPECT_EQ(rl.Line(1ms), "GET /api/v1/pods?watch=1: (1ms) hijacked [[curl/7] 127.0.0.1:5000]");
  http::ResponseRecorder plain;
  RespLogger refused(req, plain);
  EXPECT_FALSE(refused.Hijack().ok());
  // A refused takeover must leave no trace in the line, so the mark depends on success, not on the
  // attempt.
  EXPECT_EQ(refused.Line(1ms).find("hijacked"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::server::server::httplog
