/*
 * Drives the health handlers through in-memory requests and a response recorder, with no socket.
 * Most tests build their own mux and so stay independent; the default router test works on
 * process-wide state instead. Bodies are compared in full, which pins the line format as well as
 * the verdict.
 */
#include "server/server/healthz/healthz.h"

#include <gtest/gtest.h>

#include "base/http/default_mux.h"

namespace unicorv::server::server::healthz {
namespace {

namespace http = base::http;

http::ResponseRecorder Get(const mux::PathRecorderMux& m, const std::string& target) {
  auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, target, 11});
  http::ResponseRecorder rec;
  m.ServeHTTP(*r, rec);
  return rec;
}

TEST(Healthz, PingAloneAnswersOkVerboseAndPerCheck) {
  mux::PathRecorderMux m("test");
  InstallHandler(m, {});
  auto rec = Get(m, "/healthz");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "ok");
  EXPECT_EQ(Get(m, "/healthz?verbose").body, "[+]ping ok\nhealthz check passed\n");
  // The key counts in any position and with any value, even 0.
  EXPECT_EQ(Get(m, "/healthz?a=b&verbose=0").body, "[+]ping ok\nhealthz check passed\n");
  EXPECT_EQ(Get(m, "/healthz/ping").body, "ok");
  EXPECT_EQ(m.ListedPaths(), (std::vector<std::string>{"/healthz", "/healthz/ping"}));
}

TEST(Healthz, AFailingCheckWithholdsItsReasonExceptOnItsOwnPath) {
  mux::PathRecorderMux m("test");
  InstallHandler(m, {PingHealthz(), NamedCheck("x", [](const http::ServerRequest&) {
                       return base::Unavailable("disk on fire");
                     })});
  for (auto target : {"/healthz", "/healthz?verbose"}) {
    auto rec = Get(m, target);
    EXPECT_EQ(rec.status, 500);
    // The last newline isn't in the handler's own text, so this also pins what PlainError appends.
    EXPECT_EQ(rec.body, "[+]ping ok\n[-]x failed: reason withheld\nhealthz check failed\n");
    EXPECT_EQ(rec.header[http::bh::field::content_type], "text/plain; charset=utf-8");
  }
  auto one = Get(m, "/healthz/x");
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(one.body, "internal server error: disk on fire\n");
}

// Needs to make the first DefaultHealthz call in the process: an earlier one would use up the
// single registration, and the failing check would never be installed.
TEST(Healthz, DefaultRouterGetsTheChecksOfTheFirstCallOnly) {
  DefaultHealthz({NamedCheck("first", [](const http::ServerRequest&) { return base::Unavailable("no"); })});
  DefaultHealthz();  // a second "/healthz" would end the process
  DefaultHealthz({PingHealthz()});
  auto r = http::MakeServerRequest(http::Request{http::bh::verb::get, "/healthz", 11});
  http::ResponseRecorder rec;
  http::DefaultMux().Serve(*r, rec);
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, "[-]first failed: reason withheld\nhealthz check failed\n");
}

// Both checks map to "/healthz/d", so this registers one path twice on the mux; the root handler
// holds the list itself and doesn't merge equal names.
TEST(Healthz, TwoChecksWithOneNameBothRunAtTheRoot) {
  mux::PathRecorderMux m("test");
  auto ok = [](const http::ServerRequest&) { return base::OkStatus(); };
  InstallHandler(m, {NamedCheck("d", ok), NamedCheck("d", ok)});
  EXPECT_EQ(Get(m, "/healthz?verbose").body, "[+]d ok\n[+]d ok\nhealthz check passed\n");
}

}  // namespace
}  // namespace unicorv::server::server::healthz
