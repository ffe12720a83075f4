#include "pkg/corvlet/server/portforward/portforward.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::server::portforward {
namespace {

base::http::ServerRequest WebSocketRequest(const std::string& query) {
  base::http::Request msg{base::http::bh::verb::get, "/pf?" + query, 11};
  msg.set(base::http::bh::field::connection, "Upgrade");
  msg.set(base::http::bh::field::upgrade, "websocket");
  return base::http::MakeServerRequest(std::move(msg)).value();
}

TEST(V4Options, PortsFromTheQuery) {
  struct Case {
    std::string query;
    std::vector<int32_t> ports;
    std::string error;
  } cases[] = {
      {"port=8080,9090&port=80", {8080, 9090, 80}, ""},
      {"port=80&port=80", {80, 80}, ""},
      {"", {}, "query parameter \"port\" is required"},
      {"port=", {}, "query parameter \"port\" cannot be empty"},
      {"port=80,abc", {}, "unable to parse \"80,abc\" as a port: "},
      {"port=70000", {}, "unable to parse \"70000\" as a port: "},
      {"port=0", {}, "port \"0\" must be > 0"},
  };
  for (const auto& c : cases) {
    auto o = NewV4Options(WebSocketRequest(c.query));
    if (c.error.empty()) {
      ASSERT_TRUE(o.ok()) << c.query << ": " << o.status().ToString();
      EXPECT_EQ(o->Ports, c.ports) << c.query;
    } else {
      ASSERT_FALSE(o.ok()) << c.query;
      EXPECT_TRUE(o.status().message().starts_with(c.error)) << o.status().message();
    }
  }
  // Not a WebSocket request: the ports come in stream headers.
  auto plain = base::http::MakeServerRequest(base::http::Request{base::http::bh::verb::post, "/pf?port=x", 11});
  EXPECT_TRUE(NewV4Options(*plain).value().Ports.empty());
}

TEST(PortHeader, Checked) {
  EXPECT_EQ(ParsePortHeader("8080").value(), 8080);
  EXPECT_TRUE(ParsePortHeader("0").status().message().starts_with("port \"0\" must be > 0"));
  EXPECT_TRUE(ParsePortHeader("70000").status().message().starts_with("unable to parse \"70000\" as a port"));
  EXPECT_TRUE(ParsePortHeader("-1").status().message().starts_with("unable to parse \"-1\" as a port"));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::portforward
