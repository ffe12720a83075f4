#include "pkg/corvlet/server/portforward/portforward.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/http/test_util.h"
#include "machinery/util/httpstream/spdy/test_util.h"

namespace unicorv::pkg::corvlet::server::portforward {
namespace {

namespace httpstream = ::unicorv::machinery::util::httpstream;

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

// Ten users' sessions, each forwarding all its share lets it, leave an
// eleventh user, administrators and components their ports.
TEST(ForwardBudget, TenUsersLeaveAnEleventhAndTheAdministratorsTheirPorts) {
  ForwardBudget budget(kMaxForwardedConnections);
  std::vector<std::shared_ptr<void>> held;
  std::vector<size_t> got;
  for (int u = 0; u < 10; ++u) {
    const base::ShareOwner user{"user-" + std::to_string(u)};
    size_t n = 0;
    for (; n < kMaxStreamPairs; ++n) {
      auto place = budget.Take(user);
      if (!place) break;
      held.push_back(std::move(place));
    }
    got.push_back(n);
  }
  EXPECT_EQ(got.front(), kMaxStreamPairs) << "a user's share is a session's";
  EXPECT_LT(got.back(), kMaxStreamPairs);
  EXPECT_LE(budget.in_use(), kMaxForwardedConnections * 3 / 4) << "the users' part";
  struct Case {
    const char* what;
    base::ShareOwner owner;
    bool taken;
  };
  const Case cases[] = {
      {"one of the ten", {"user-0"}, false},
      {"an eleventh user", {"eleventh"}, true},
      {"an administrator", {"root", true}, true},
      {"a session of no one known", {}, true},
  };
  for (const auto& c : cases) {
    auto place = budget.Take(c.owner);
    EXPECT_EQ(place != nullptr, c.taken) << c.what;
    held.push_back(std::move(place));
  }
  // Administrators, many under one name, are held to the whole alone.
  while (auto place = budget.Take({"root", true})) held.push_back(std::move(place));
  EXPECT_EQ(budget.in_use(), kMaxForwardedConnections);
  held.clear();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Reads what the client sends until its side ends (or the session goes).
class DrainingForwarder final : public PortForwarder {
 public:
  base::Status PortForward(const std::string&, const std::string&, int32_t, container::ReadWriteCloser& stream) override {
    char buf[4096];
    while (true) {
      auto r = stream.Read(buf);
      if (!r.status.ok() || r.n == 0) return base::OkStatus();
    }
  }
};

// A SPDY session that goes on after its handler returned (a place kept)
// lets go of everything once the client hung up: the place, and the
// forwarder, which only the session's handler holds past the request. A
// session still holding its connection past its end is a cycle that keeps
// the connection, its compression buffers and the forwarder for ever.
TEST(SpdySession, LetsGoOfItsConnectionOnceTheClientWent) {
  struct Case {
    const char* what;
    bool forwarding;  // a pair forwards when the client goes
  } cases[] = {
      {"nothing opened", false},
      {"a pair forwarding", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto forwarder = std::make_shared<DrainingForwarder>();
    std::weak_ptr<void> kept;
    base::Notification returned;
    base::http::testing::TestServer http([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      auto place = std::make_shared<int>(0);
      kept = place;
      ServePortForward(w, r, forwarder, "pod", "", {}, {.hold = std::move(place)});
      returned.Notify();
    });
    ASSERT_TRUE(http.error.ok()) << http.error.ToString();
    auto up = httpstream::spdy::testing::UpgradeTo(http.Url("/pf"), {kPortForwardProtocolV1Name});
    ASSERT_TRUE(up.ok() && up->conn) << up.status().ToString();
    ASSERT_TRUE(returned.WaitFor(std::chrono::seconds(30))) << "the handler waited for the session";
    std::shared_ptr<httpstream::Stream> error, data;
    if (c.forwarding) {
      httpstream::Header h;
      h.Set("streamType", "error");
      h.Set("port", "8080");
      h.Set("requestID", "0");
      error = up->conn->CreateStream(h).value();
      h.Set("streamType", "data");
      data = up->conn->CreateStream(h).value();
      ASSERT_TRUE(data->Write("held").ok());
    }
    ASSERT_EQ(kept.expired(), false);
    (void)up->conn->Close();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!kept.expired() || forwarder.use_count() > 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(kept.expired()) << "the session's place outlived it";
    EXPECT_EQ(forwarder.use_count(), 1) << "the ended session still holds its forwarder";
  }
}

// A pair whose second stream never comes is forgotten at its creation
// deadline, and the stream that came, an error stream, is told why; the
// session goes on. Both on the handler's thread and on the loops.
TEST(SpdySession, APairMissingItsDataStreamTimesOutOnItsErrorStream) {
  for (bool on_loops : {false, true}) {
    SCOPED_TRACE(on_loops ? "on the loops" : "on the handler's thread");
    auto forwarder = std::make_shared<DrainingForwarder>();
    base::http::testing::TestServer http([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      ServeOptions o{.creation_timeout = std::chrono::milliseconds(1)};
      if (on_loops) o.hold = std::make_shared<int>(0);
      ServePortForward(w, r, forwarder, "pod", "", {}, o);
    });
    ASSERT_TRUE(http.error.ok()) << http.error.ToString();
    auto up = httpstream::spdy::testing::UpgradeTo(http.Url("/pf"), {kPortForwardProtocolV1Name});
    ASSERT_TRUE(up.ok() && up->conn) << up.status().ToString();
    httpstream::Header h;
    h.Set("streamType", "error");
    h.Set("port", "8080");
    h.Set("requestID", "7");
    auto error = up->conn->CreateStream(h);
    ASSERT_TRUE(error.ok()) << error.status().ToString();
    // The stream stays open: read until the message is whole.
    auto reader = std::async(std::launch::async, [s = *error] {
      std::string got;
      char buf[512];
      while (got.find("timed out waiting for streams") == std::string::npos) {
        auto n = s->Read(buf);
        if (!n.ok() || *n == 0) break;
        got.append(buf, *n);
      }
      return got;
    });
    if (reader.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      (void)up->conn->Close();  // ends the read
      FAIL() << "the error stream was never told of the time-out";
    }
    std::string got = reader.get();
    EXPECT_TRUE(got.starts_with("(conn=")) << got;
    EXPECT_TRUE(got.ends_with(", request=7) timed out waiting for streams")) << got;
    (void)up->conn->Close();
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::portforward
