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
      // The whole value quoted, then which piece failed and why.
      {"port=80,abc", {}, "unable to parse \"80,abc\" as a port: parsing \"abc\": invalid syntax"},
      {"port=80,", {}, "unable to parse \"80,\" as a port: parsing \"\": invalid syntax"},
      {"port=70000", {}, "unable to parse \"70000\" as a port: parsing \"70000\": value out of range"},
      {"port=99999999999", {}, "unable to parse \"99999999999\" as a port: parsing \"99999999999\": value out of range"},
      {"port=%2B80", {}, "unable to parse \"+80\" as a port: parsing \"+80\": invalid syntax"},
      {"port=0", {}, "port \"0\" must be > 0"},
  };
  for (const auto& c : cases) {
    auto o = NewV4Options(WebSocketRequest(c.query));
    if (c.error.empty()) {
      ASSERT_TRUE(o.ok()) << c.query << ": " << o.status().ToString();
      EXPECT_EQ(o->Ports, c.ports) << c.query;
    } else {
      ASSERT_FALSE(o.ok()) << c.query;
      EXPECT_EQ(o.status().message(), c.error);
    }
  }
  // Not a WebSocket request: the ports come in stream headers.
  auto plain = base::http::MakeServerRequest(base::http::Request{base::http::bh::verb::post, "/pf?port=x", 11});
  EXPECT_TRUE(NewV4Options(*plain).value().Ports.empty());
}

TEST(PortHeader, Checked) {
  EXPECT_EQ(ParsePortHeader("8080").value(), 8080);
  EXPECT_TRUE(ParsePortHeader("0").status().message().starts_with("port \"0\" must be > 0"));
  EXPECT_EQ(ParsePortHeader("70000").status().message(),
            "unable to parse \"70000\" as a port: parsing \"70000\": value out of range");
  EXPECT_EQ(ParsePortHeader("-1").status().message(), "unable to parse \"-1\" as a port: parsing \"-1\": invalid syntax");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::portforward
