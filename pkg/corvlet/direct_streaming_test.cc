// Sessions of a runtime that streams through the agent: what a client is
// told when the pod or container it names does not run, once its streams
// are open (the look-up comes then), and that the runtime is not asked.
#include "pkg/corvlet/direct_streaming.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/http/test_util.h"
#include "machinery/util/httpstream/httpstream.h"
#include "machinery/util/httpstream/spdy/test_util.h"
#include "pkg/corvlet/server/portforward/portforward.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace httpstream = ::unicorv::machinery::util::httpstream;

// Counts the calls that reach it: none should.
class CountingRuntime final : public container::DirectStreamingRuntime {
 public:
  base::Status AttachContainer(const container::ContainerID&, machinery::util::framer::Reader*,
                               container::WriteCloser*, container::WriteCloser*, bool,
                               container::TerminalSizeQueue*) override {
    ++calls;
    return base::OkStatus();
  }
  base::Status ExecInContainer(const container::ContainerID&, const std::vector<std::string>&,
                               machinery::util::framer::Reader*, container::WriteCloser*, container::WriteCloser*,
                               bool, container::TerminalSizeQueue*, container::Duration) override {
    ++calls;
    return base::OkStatus();
  }
  base::Status PortForward(const container::Pod&, int32_t, container::ReadWriteCloser&) override {
    ++calls;
    return base::OkStatus();
  }
  std::atomic<int> calls{0};
};

httpstream::Header Stream(const std::string& type, const std::string& port = "") {
  httpstream::Header h;
  h.Set("streamType", type);
  if (!port.empty()) {
    h.Set("port", port);
    h.Set("requestID", "1");
  }
  return h;
}

TEST(DirectStreaming, WhatIsNotRunningIsNamedOnTheErrorStream) {
  CountingRuntime rt;
  DirectStreamingTargets targets;
  targets.container = [](const std::string&, const std::string&, const std::string&)
      -> base::Result<container::ContainerPtr> { return container::ContainerPtr(); };
  targets.pod = [](const std::string&, const std::string&) -> base::Result<container::Pod> {
    return container::Pod();
  };
  server::DirectStreaming d = NewDirectStreaming(rt, std::move(targets), std::chrono::minutes(1));
  struct Case {
    const char* path;
    std::string protocol;
    std::vector<httpstream::Header> streams;  // the first is read
    std::string want;                          // in what it carries
  } cases[] = {
      {"/exec", httpstream::kStreamProtocolV4Name, {Stream("error"), Stream("stdout")},
       "container not found (\\\"app\\\")"},
      {"/attach", httpstream::kStreamProtocolV4Name, {Stream("error"), Stream("stdout")},
       "container not found (\\\"app\\\")"},
      {"/portforward", server::portforward::kPortForwardProtocolV1Name,
       {Stream("error", "80"), Stream("data", "80")},
       "error forwarding port 80 to pod web_default, uid u1: pod not found (\"web_default\")"},
  };
  base::http::testing::TestServer http([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    const server::StreamOptions opts{.Stdout = true};
    if (r.path == "/exec") return d.Exec(r, w, "web_default", "u1", "app", {"sh"}, opts, nullptr);
    if (r.path == "/attach") return d.Attach(r, w, "web_default", "u1", "app", {}, opts, nullptr);
    d.PortForward(r, w, "web_default", "u1", {}, nullptr);
  });
  ASSERT_TRUE(http.error.ok()) << http.error.ToString();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto up = httpstream::spdy::testing::UpgradeTo(http.Url(c.path), {c.protocol});
    ASSERT_TRUE(up.ok() && up->conn) << up.status().ToString();
    std::vector<std::shared_ptr<httpstream::Stream>> open;
    for (const auto& h : c.streams) open.push_back(up->conn->CreateStream(h).value());
    // Read until the message is in: a port's error stream stays open
    // until the pair is done.
    std::string got;
    char buf[1024];
    while (got.find(c.want) == std::string::npos) {
      auto n = open.front()->Read(buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    (void)up->conn->Close();
  }
  EXPECT_EQ(rt.calls.load(), 0) << "the runtime was asked for what does not run";
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
