#include "pkg/client/chaosclient/chaosclient.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::client::chaosclient {
namespace {

class Counting final : public HTTPClient {
 public:
  base::Result<HTTPResponse> Do(const HTTPRequest&) override {
    ++calls;
    HTTPResponse r;
    r.status = 200;
    return r;
  }
  int calls = 0;
};

class Recording final : public ChaosNotifier {
 public:
  void OnChaos(const HTTPRequest&, const Chaos& c) override { seen.push_back(c.String()); }
  std::vector<std::string> seen;
};

TEST(ChaosRoundTripper, ProbabilitiesAndOrder) {
  auto inner = std::make_shared<Counting>();
  auto notes = std::make_shared<Recording>();
  HTTPRequest req{"GET", "http://127.0.0.1:1/api"};

  auto never = NewChaosRoundTripper(inner, notes, {std::make_shared<Seed>(1)->P(0.0, SimulatedConnectionReset())});
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(never->Do(req).ok());
  EXPECT_EQ(inner->calls, 20);

  auto always = NewChaosRoundTripper(inner, notes, {std::make_shared<Seed>(1)->P(1.0, SimulatedConnectionReset())});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(always->Do(req).status().message(), "connection reset by peer");
  EXPECT_EQ(inner->calls, 20);
  EXPECT_EQ(notes->seen.size(), 5u);
  EXPECT_EQ(notes->seen[0], "P{1.000000 connection reset by peer}");

  // Equal seeds fail the same requests.
  auto pattern = [&](int64_t seed) {
    auto rt = NewChaosRoundTripper(inner, nullptr, {std::make_shared<Seed>(seed)->P(0.5, SimulatedConnectionReset())});
    std::string out;
    for (int i = 0; i < 32; ++i) out += rt->Do(req).ok() ? '.' : 'x';
    return out;
  };
  EXPECT_EQ(pattern(7), pattern(7));
  EXPECT_NE(pattern(7).find('x'), std::string::npos);
  EXPECT_EQ(never->WrappedRoundTripper(), inner);
}

}  // namespace
}  // namespace unicorv::pkg::client::chaosclient
