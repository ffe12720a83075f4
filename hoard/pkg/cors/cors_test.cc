/*
 * Tests the origin list and the handler wrapper without a network. Serve builds a CORSHandler
 * around a small inner handler, sends it one request and returns the response with the number of
 * inner calls. The inner handler answers 202 with a body, so its replies can be told from the
 * wrapper's own empty 200.
 */
#include "hoard/pkg/cors/cors.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::pkg::cors {
namespace {

namespace http = boost::beast::http;

// Walks one CORSInfo through successive Set calls, so each step also shows that the former set was
// replaced, or kept after an error.
TEST(CORSInfoTest, Set) {
  CORSInfo info;
  // The parts are "b", an empty one and "a"; the empty one is dropped and the map sorts the
  // others.
  ASSERT_TRUE(info.Set(" b , ,a ").ok());
  EXPECT_EQ(info.String(), "a,b");
  EXPECT_TRUE(info.OriginAllowed("a"));
  EXPECT_FALSE(info.OriginAllowed("c"));
  // Line breaks and other white space around a part go too (a list split
  // over lines in a configuration file).
  ASSERT_TRUE(info.Set("http://x.example,\n\thttp://y.example\r\n").ok());
  EXPECT_EQ(info.String(), "http://x.example,http://y.example");
  ASSERT_TRUE(info.Set(" b , ,a ").ok());

  // The first origin is valid and the second is not, which shows that a list is taken whole or not
  // at all.
  auto st = info.Set("http://ok.example, :bad");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.message().starts_with("Invalid CORS origin: ")) << st.message();
  EXPECT_EQ(info.String(), "a,b");  // unchanged

  ASSERT_TRUE(info.Set("*").ok());
  EXPECT_TRUE(info.OriginAllowed("anything"));
  // An empty text is no error: it clears the set, and with it the "*" from before.
  ASSERT_TRUE(info.Set("").ok());
  EXPECT_EQ(info.String(), "");
}

struct Served {
  HttpResponse res;
  int calls = 0;
};

Served Serve(const std::string& origins, http::verb method, const char* origin) {
  auto info = std::make_shared<CORSInfo>();
  EXPECT_TRUE(info->Set(origins).ok());
  Served out;
  CORSHandler h(
      [&](const HttpRequest&, HttpResponse& res) {
        ++out.calls;
        res.result(http::status::accepted);
        res.body() = "inner";
      },
      info);
  HttpRequest req(method, "/v2/keys", 11);
  // A null origin leaves the header out, which is different from sending an empty one.
  if (origin) req.set("Origin", origin);
  h.ServeHTTP(req, out.res);
  return out;
}

// An origin that is not allowed still reaches the inner handler, just without the headers, and
// OPTIONS stops at the wrapper whether or not the origin is allowed.
TEST(CORSHandlerTest, Requests) {
  struct Case {
    std::string origins;
    http::verb method;
    const char* origin;
    std::string allow_origin;  // empty: no cross-origin headers
    bool passed_on;
  } cases[] = {
      {"", http::verb::get, "http://a", "", true},
      {"", http::verb::options, "http://a", "", false},
      {"*", http::verb::get, "http://a", "*", true},
      {"*", http::verb::get, nullptr, "*", true},
      {"http://a,http://b", http::verb::put, "http://b", "http://b", true},
      {"http://a", http::verb::get, "http://c", "", true},
      {"http://a", http::verb::get, nullptr, "", true},
      {"http://a", http::verb::options, "http://a", "http://a", false},
  };
  for (const auto& c : cases) {
    auto s = Serve(c.origins, c.method, c.origin);
    SCOPED_TRACE(c.origins + " " + std::string(http::to_string(c.method)));
    EXPECT_EQ(s.calls, c.passed_on ? 1 : 0);
    EXPECT_EQ(s.res.result_int(), c.passed_on ? 202u : 200u);
    EXPECT_EQ(s.res.body(), c.passed_on ? "inner" : "");
    EXPECT_EQ(s.res["Access-Control-Allow-Origin"], c.allow_origin);
    if (!c.allow_origin.empty()) {
      EXPECT_EQ(s.res["Access-Control-Allow-Methods"], "POST, GET, OPTIONS, PUT, DELETE");
      EXPECT_EQ(s.res["Access-Control-Allow-Headers"], "accept, content-type, authorization");
    } else {
      // Looking up an absent field gives an empty string, so the count is what proves that no
      // header was added.
      EXPECT_EQ(s.res.count("Access-Control-Allow-Methods"), 0u);
    }
  }
}

}  // namespace
}  // namespace unicorv::hoard::pkg::cors
