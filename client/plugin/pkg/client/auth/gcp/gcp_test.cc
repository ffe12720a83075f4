#include "client/plugin/pkg/client/auth/gcp/gcp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/clock/clock.h"
#include "base/file.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/held_port.h"
#include "base/testing/temp_dir.h"
#include "client/plugin/pkg/client/auth/gcp/expiry.h"
#include "machinery/util/framer/io.h"

namespace unicorv::client::plugin::pkg::client::auth::gcp {
namespace {

namespace rest = ::unicorv::client::rest;
using Settings = std::map<std::string, std::string>;
using namespace std::chrono_literals;

class RecordingPersister : public rest::AuthProviderConfigPersister {
 public:
  base::Status Persist(const Settings& s) override {
    base::MutexLock l(mu);
    written.push_back(s);
    return base::OkStatus();
  }
  base::Mutex mu;
  std::vector<Settings> written;
};

// The cluster: records the Authorization header, answers with `status`.
class Backend : public rest::HTTPClient {
 public:
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    base::MutexLock l(mu);
    auth.push_back(req.header.Get("Authorization"));
    rest::HTTPResponse r;
    r.status = status;
    r.body = std::make_unique<machinery::util::framer::StringReader>("");
    return r;
  }
  base::Mutex mu;
  std::vector<std::string> auth;
  int status = 200;
};

// The token command: a script in the test's directory that counts its runs,
// records its arguments and prints what the test put in "out".
class GCPTest : public ::testing::Test {
 protected:
  GCPTest() {
    dir = tmp_.path();
    script = dir + "/token-cmd";
    WriteScript(script);
    SetOutput(R"({"access_token":"tok-1","token_expiry":"2100-01-02T03:04:05.5Z"})");
  }
  void WriteScript(const std::string& path, int code_on_run = 0) {
    std::string body = "#!/bin/sh\necho run >> '" + dir + "/runs'\n: > '" + dir + "/args'\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" +
                       dir + "/args'; done\ncat '" + dir + "/out'\nexit " + std::to_string(code_on_run) + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(path, body, 0755).ok());
  }
  void SetOutput(const std::string& out) { ASSERT_TRUE(base::WriteFileAtomic(dir + "/out", out, 0644).ok()); }
  int Runs() {
    auto r = base::ReadFile(dir + "/runs");
    return r.ok() ? static_cast<int>(std::count(r->begin(), r->end(), '\n')) : 0;
  }
  std::string Args() { return base::ReadFile(dir + "/args").value_or("<none>"); }

  base::Result<std::shared_ptr<rest::AuthProvider>> Make(const Settings& s, ProviderOptions o = {}) {
    if (!o.clock) o.clock = &clock;
    return NewGCPAuthProvider("https://c1", s, persister, o);
  }
  base::Result<std::string> Send(rest::AuthProvider& p, rest::Header h = {}) {
    auto rt = p.WrapTransport(backend);
    UNICORV_ASSIGN_OR_RETURN(auto res, rt->Do(rest::HTTPRequest{.method = "GET", .url = "https://c1/api", .header = h}));
    base::MutexLock l(backend->mu);
    return backend->auth.back();
  }

  base::testing::TempDir tmp_{"gcp-test"};
  std::string dir, script;
  base::clock::FakeClock clock{base::clock::Time(std::chrono::hours(24 * 365 * 56))};
  std::shared_ptr<RecordingPersister> persister = std::make_shared<RecordingPersister>();
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
};

TEST_F(GCPTest, OutputIsReadWithTheConfiguredTemplates) {
  struct Case {
    const char* name;
    Settings extra;
    std::string output;
    std::string token, expiry;  // expiry as written back
  } cases[] = {
      {"JSON, defaults", {}, R"({"access_token":"tok-1","token_expiry":"2100-01-02T03:04:05.5Z"})", "tok-1",
       "2100-01-02T03:04:05.5Z"},
      {"YAML", {}, "access_token: tok-2\ntoken_expiry: \"2100-01-02T03:04:05+02:00\"\n", "tok-2",
       "2100-01-02T03:04:05+02:00"},
      {"nested keys",
       {{kTokenKey, "{.credential.access_token}"}, {kExpiryKey, "{.credential.token_expiry}"}},
       R"({"credential":{"access_token":"tok-3","token_expiry":"2100-01-02T03:04:05.123456789-07:30"}})", "tok-3",
       "2100-01-02T03:04:05.123456789-07:30"},
      {"own layout",
       {{kTimeFmt, "%Y-%m-%d %H:%M:%S %z"}},
       R"({"access_token":"tok-4","token_expiry":"2100-01-02 03:04:05 +0100"})", "tok-4", "2100-01-02T03:04:05+01:00"},
      {"expiry in no known form", {}, R"({"access_token":"tok-5","token_expiry":"tomorrow"})", "tok-5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetOutput(c.output);
    Settings s{{kCmdPath, script}, {"other", "kept"}};
    s.insert(c.extra.begin(), c.extra.end());
    persister->written.clear();
    auto p = Make(s);
    ASSERT_TRUE(p.ok()) << p.status().ToString();
    auto sent = Send(**p);
    ASSERT_TRUE(sent.ok()) << sent.status().ToString();
    EXPECT_EQ(*sent, "Bearer " + c.token);
    ASSERT_EQ(persister->written.size(), 1u);
    Settings want = s;
    want[kAccessToken] = c.token;
    want[kExpiry] = c.expiry;
    EXPECT_EQ(persister->written[0], want);
  }
}

TEST_F(GCPTest, ProgramAndArguments) {
  std::string spaced_dir = dir + "/my tools";
  std::filesystem::create_directories(spaced_dir);
  WriteScript(spaced_dir + "/tok");
  struct Case {
    const char* name;
    Settings settings;
    std::string args;
  } cases[] = {
      {"words of cmd-path", {{kCmdPath, "  " + script + "  config  config-helper "}}, "config|config-helper|"},
      {"cmd-args split on runs of blanks", {{kCmdPath, script}, {kCmdArgs, " a \t b  $HOME;x "}}, "a|b|$HOME;x|"},
      {"cmd-path whole when cmd-args is there", {{kCmdPath, spaced_dir + "/tok"}, {kCmdArgs, ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Make(c.settings);
    ASSERT_TRUE(p.ok()) << p.status().ToString();
    ASSERT_TRUE(Send(**p).ok());
    EXPECT_EQ(Args(), c.args);
  }
}

TEST_F(GCPTest, StoredTokenIsReusedUntilTenSecondsBeforeExpiry) {
  struct Case {
    const char* name;
    std::chrono::seconds ahead;
    bool runs;
  } cases[] = {{"a minute ahead", 60s, false}, {"5 s ahead", 5s, true}, {"expired", -60s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = Runs();
    auto p = Make({{kCmdPath, script},
                   {kAccessToken, "stored"},
                   {kExpiry, FormatRFC3339({.at = clock.Now() + c.ahead})}});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*Send(**p), c.runs ? "Bearer tok-1" : "Bearer stored");
    EXPECT_EQ(Runs() - before, c.runs ? 1 : 0);
  }
}

TEST_F(GCPTest, FreshTokenIsReusedButOneWithoutExpiryIsNot) {
  auto p = Make({{kCmdPath, script}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*Send(**p), "Bearer tok-1");
  EXPECT_EQ(*Send(**p), "Bearer tok-1");
  EXPECT_EQ(Runs(), 1);

  SetOutput(R"({"access_token":"tok-x","token_expiry":"not a time"})");
  auto q = Make({{kCmdPath, script}});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*Send(**q), "Bearer tok-x");
  EXPECT_EQ(*Send(**q), "Bearer tok-x");
  EXPECT_EQ(Runs(), 3);
}

TEST_F(GCPTest, FailuresNeverShowTheOutputOrAToken) {
  std::string secret = "hunter2-secret";
  std::string quoted = "\"" + script + "\"";
  struct Case {
    const char* name;
    std::string output;
    int exit_code;
    Settings extra;
    std::string want;
  } cases[] = {
      {"command fails", R"({"access_token":")" + secret + R"("})", 3, {},
       "error executing access token command " + quoted + ": err=exit status 3"},
      {"no expiry member", R"({"access_token":")" + secret + R"("})", 0, {},
       "error parsing output for access token command " + quoted +
           ": error parsing expiry-key \"{.token_expiry}\": token_expiry is not found"},
      {"neither JSON nor YAML", "{" + secret + ": [", 0, {},
       "error parsing output for access token command " + quoted + ": the output is neither JSON nor YAML"},
      {"template that quotes data in its error", R"({"access_token":{"v":")" + secret + R"("}})", 0,
       {{kTokenKey, "{.access_token[?(@.v==\"x\")]}"}},
       "error parsing output for access token command " + quoted +
           ": error parsing token-key \"{.access_token[?(@.v==\\\"x\\\")]}\": jsonpath evaluation failed"},
      {"token with a line break", R"({"access_token":"a\r\nX-Evil: 1","token_expiry":"x"})", 0, {},
       "error parsing output for access token command " + quoted + ": the access token holds a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScript(script, c.exit_code);
    SetOutput(c.output);
    Settings s{{kCmdPath, script}};
    s.insert(c.extra.begin(), c.extra.end());
    auto p = Make(s);
    ASSERT_TRUE(p.ok());
    auto sent = Send(**p);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.status().message(), c.want);
    EXPECT_EQ(sent.status().message().find(secret), std::string::npos);
  }
  auto p = Make({{kCmdPath, script}, {kAccessToken, "a\r\nX-Evil: 1"}, {kExpiry, "2100-01-01T00:00:00Z"}});
  ASSERT_TRUE(p.ok());
  auto sent = Send(**p);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.status().message(), "the stored access token holds a line break");
  EXPECT_TRUE(backend->auth.empty());
  EXPECT_TRUE(persister->written.empty());
}

TEST_F(GCPTest, MissingProgramAndEmptyCommand) {
  auto p = Make({{kCmdPath, dir + "/no-such-command"}});
  ASSERT_TRUE(p.ok());
  auto sent = Send(**p);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.status().message().starts_with("error executing access token command \"" + dir + "/no-such-command\": err="))
      << sent.status().message();

  for (std::string path : {"", "  \t "}) {
    auto q = Make({{kCmdPath, path}});
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.status().message(), "missing access token cmd");
  }
  // No command: the platform's default credentials, of which there are none
  // here (the metadata host is a loopback port that refuses).
  base::testing::HeldPort nobody;
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  ::setenv("CLOUDSDK_CONFIG", dir.c_str(), 1);
  ::setenv("GCE_METADATA_HOST", nobody.addr().c_str(), 1);
  auto none = Make({});
  EXPECT_FALSE(none.ok());
  // A user record in the SDK's file: the plug-in sends the token it gets.
  base::http::testing::TestServer google([](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response res{base::http::bh::status::ok, 11};
    res.body() = R"({"access_token":"user-token","expires_in":3600})";
    (void)w.Send(std::move(res));
  });
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/application_default_credentials.json",
                                    R"({"type":"authorized_user","client_id":"c","refresh_token":"r","token_uri":")" +
                                        google.Url("/token") + "\"}",
                                    0600)
                  .ok());
  auto p2 = Make({});
  ASSERT_TRUE(p2.ok()) << p2.status().ToString();
  auto sent2 = Send(**p2);
  ASSERT_TRUE(sent2.ok()) << sent2.status().ToString();
  EXPECT_EQ(*sent2, "Bearer user-token");
  for (const char* v : {"CLOUDSDK_CONFIG", "GCE_METADATA_HOST"}) ::unsetenv(v);
}

TEST_F(GCPTest, UnauthorizedDropsOnlyTheTokenAndItsExpiry) {
  Settings s{{kCmdPath, script}, {kCmdArgs, "a"}, {kTokenKey, "{.access_token}"}};
  auto p = Make(s);
  ASSERT_TRUE(p.ok());
  backend->status = 401;
  EXPECT_EQ(*Send(**p), "Bearer tok-1");
  ASSERT_EQ(persister->written.size(), 2u);  // the fresh token, then its removal
  EXPECT_EQ(persister->written[1], s);
  // The next request runs the command again.
  backend->status = 200;
  SetOutput(R"({"access_token":"tok-2","token_expiry":"2100-01-02T03:04:05Z"})");
  EXPECT_EQ(*Send(**p), "Bearer tok-2");
  EXPECT_EQ(Runs(), 2);

  // A request with its own credentials that gets 401 changes nothing.
  backend->status = 401;
  rest::Header h;
  h.Set("Authorization", "Bearer mine");
  EXPECT_EQ(*Send(**p, h), "Bearer mine");
  EXPECT_EQ(persister->written.size(), 3u);
  backend->status = 200;
  EXPECT_EQ(*Send(**p), "Bearer tok-2");
  EXPECT_EQ(Runs(), 2);
}

TEST_F(GCPTest, ACommandPastItsTimeOutIsStopped) {
  std::string body = "#!/bin/sh\nexec sleep 1000\n";
  ASSERT_TRUE(base::WriteFileAtomic(script, body, 0755).ok());
  auto p = Make({{kCmdPath, script}}, {.command_timeout = 30s});
  ASSERT_TRUE(p.ok());
  base::Result<std::string> sent = base::Internal("not run");
  std::thread t([&] { sent = Send(**p); });
  clock.BlockUntilWaiters(1);
  clock.Step(30s);
  t.join();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.status().message(), "error executing access token command \"" + script + "\": err=timed out after 30s");
}

TEST_F(GCPTest, RegisteredUnderItsName) {
  ASSERT_TRUE(Register().ok());
  auto p = rest::GetAuthProvider("https://c1", {.Name = "gcp", .Config = {{kCmdPath, script}}}, persister);
  ASSERT_TRUE(p.ok()) << p.status().ToString();
  EXPECT_TRUE((*p)->Login().ok());
}

TEST(ExpiryTest, RFC3339RoundTripsInItsOwnOffset) {
  for (std::string text : {"2026-12-27T08:00:00Z", "2026-12-27T08:00:00.000000001+05:30", "1999-02-28T23:59:59.25-01:00"}) {
    auto e = ParseRFC3339(text);
    ASSERT_TRUE(e.ok()) << text;
    EXPECT_EQ(FormatRFC3339(*e), text);
  }
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2026-12-27T08:00:00.500+00:00")), "2026-12-27T08:00:00.5Z");
  EXPECT_EQ(ParseRFC3339("2026-12-27T09:00:00+01:00")->at, ParseRFC3339("2026-12-27T08:00:00Z")->at);
  for (std::string bad : {"", "2026-12-27", "2026-12-27T08:00:00", "2026-02-30T08:00:00Z",
                          "2026-12-27T08:00:00.1234567890Z", "2026-12-27T08:00:00Zjunk", "2026-12-27 08:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace unicorv::client::plugin::pkg::client::auth::gcp
