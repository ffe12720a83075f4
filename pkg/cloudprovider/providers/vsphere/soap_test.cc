#include "pkg/cloudprovider/providers/vsphere/soap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "pkg/volume/testing/loopback_server.h"

namespace unicorv::pkg::cloudprovider::vsphere {
namespace {

// A call that gets no answer is tried again while the client's count of
// attempts lasts, whatever the count's size: the largest one is as good as
// any other, not taken for none.
TEST(SoapClient, ACallWithoutAnswerIsTriedAgainForEveryCount) {
  std::atomic<int> drop{0};
  volume::testing::LoopbackServer server([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    if (drop.fetch_sub(1) > 0) {
      if (auto conn = w.Hijack(); conn.ok()) (*conn)->Close();
      return;
    }
    base::http::Response res{base::http::bh::status::ok, 11};
    res.set(base::http::bh::field::content_type, "text/xml");
    res.body() = "<Envelope><Body><PingResponse><returnval>ok</returnval></PingResponse></Body></Envelope>";
    (void)w.Send(std::move(res));
  });
  auto http = std::make_shared<base::http::Client>();
  struct Case {
    unsigned attempts;
    bool ok;
  };
  for (const auto& c : {Case{1, false}, Case{2, true}, Case{std::numeric_limits<unsigned>::max(), true},
                        Case{(1u << 31) + 1, true}}) {
    SoapClient soap(http, server.Url(), c.attempts, std::chrono::nanoseconds(0));
    drop = 1;
    auto res = soap.Call("Ping", MoRef{"Folder", "root"});
    EXPECT_EQ(res.ok(), c.ok) << c.attempts << ": " << res.status().message();
    if (res.ok()) {
      EXPECT_EQ(res->Text("returnval"), "ok");
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::vsphere
