/*
 * Checks URL list comparison against a resolver that answers from a map, so the results do not
 * depend on real name lookups. The fixture's Equal passes that resolver and a zero pause, which
 * makes retries immediate, while the context bounds how long a case may retry. Tests swap in other
 * contexts to end the retries by a stop request, by a deadline already passed, or by a fake clock
 * that the test steps. The resolver's per-name call counts show how many lookups took place.
 */
#include "hoard/pkg/netutil/netutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace unicorv::hoard::pkg::netutil {
namespace {

using namespace std::chrono_literals;

// Counts a call before deciding its answer, so call number 1 is the one that `fail_first` turns
// into an error. Otherwise the name is sought in `names`, and a miss runs `on_miss` before it
// fails, which lets a test act between retries.
class FakeResolver : public Resolver {
 public:
  base::Result<std::string> ResolveTCPAddr(const std::string& hostport) override {
    ++calls[hostport];
    if (fail_first.count(hostport) && calls[hostport] == 1) return base::Unavailable("try again");
    auto it = names.find(hostport);
    if (it == names.end()) {
      if (on_miss) on_miss();
      return base::NotFound("no such host " + hostport);
    }
    return it->second;
  }
  std::map<std::string, std::string> names{{"infra.example:2380", "10.0.0.1:2380"},
                                           {"other.example:2380", "10.0.0.2:2380"}};
  std::map<std::string, int> calls;
  // Only the presence of a key matters; its bool is not read.
  std::map<std::string, bool> fail_first;
  std::function<void()> on_miss;
};

class URLStringsEqualTest : public ::testing::Test {
 protected:
  bool Equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return URLStringsEqual(ctx_, a, b, {&resolver_, 0ns});
  }
  FakeResolver resolver_;
  // Bounds a case that would otherwise retry without end on an unknown name.
  Context ctx_ = Context::WithTimeout(30s);
};

TEST_F(URLStringsEqualTest, Table) {
  struct Case {
    std::vector<std::string> a, b;
    bool equal;
  } cases[] = {
      {{"http://10.0.0.1:2380", "http://10.0.0.2:2380"}, {"http://10.0.0.2:2380", "http://10.0.0.1:2380"}, true},
      {{"http://10.0.0.1:2380"}, {"http://10.0.0.1:2380", "http://10.0.0.1:2380"}, false},
      {{"http://localhost:2380"}, {"http://127.0.0.1:2380"}, false},
      {{"http://infra.example:2380"}, {"http://10.0.0.1:2380"}, true},
      {{"http://infra.example:2380"}, {"https://10.0.0.1:2380"}, false},
      {{"http://infra.example:2380", "http://other.example:2380"}, {"http://10.0.0.2:2380", "http://10.0.0.1:2380"}, true},
      {{"http://[::1]:2380"}, {"http://[::1]:2380"}, true},
      {{"http://%zz:1"}, {"http://%zz:1"}, false},  // does not parse
      {{"http://10.0.0.1"}, {"http://10.0.0.1"}, false},  // no port
      {{}, {}, true},
      // A unix socket is named, not looked up: the same name is the same socket.
      {{"unix://peer.sock:2380"}, {"unix://peer.sock:2380"}, true},
      {{"unixs://peer.sock:2380"}, {"unix://peer.sock:2380"}, false},
      {{"unix://infra.example:2380"}, {"unix://10.0.0.1:2380"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << ::testing::PrintToString(c.a) << " vs "
                                        << ::testing::PrintToString(c.b);
  }
  EXPECT_EQ(resolver_.calls.count("localhost:2380"), 0u);
  EXPECT_EQ(resolver_.calls.count("peer.sock:2380"), 0u);
}

TEST_F(URLStringsEqualTest, RetriesUntilResolvedOrContextEnds) {
  resolver_.fail_first["infra.example:2380"] = true;
  EXPECT_TRUE(Equal({"http://infra.example:2380"}, {"http://10.0.0.1:2380"}));
  EXPECT_EQ(resolver_.calls["infra.example:2380"], 2);

  // A name that never resolves: retried until the caller gives up.
  std::stop_source stop;
  int misses = 0;
  resolver_.on_miss = [&] {
    // The stop lands inside the third lookup; the pause after it sees the stop, so there is no
    // fourth.
    if (++misses == 3) stop.request_stop();
  };
  ctx_ = Context{stop.get_token(), std::nullopt};
  EXPECT_FALSE(Equal({"http://nowhere.example:1"}, {"http://10.0.0.1:1"}));
  EXPECT_EQ(misses, 3);

  // An ended context answers at once.
  ctx_ = Context::WithTimeout(-1s);
  // Even identical literals compare false here, because ResolveURL checks the context before it
  // looks at the host.
  EXPECT_FALSE(Equal({"http://10.0.0.1:1"}, {"http://10.0.0.1:1"}));
  EXPECT_EQ(ctx_.Err().code(), base::Code::kDeadlineExceeded);
}

// The pauses between lookups and the deadline follow the context's clock.
TEST_F(URLStringsEqualTest, RetriesPauseOnTheContextClockUntilItsDeadline) {
  base::clock::FakeClock clock;
  ctx_ = Context::WithTimeout(10s, {}, &clock);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(URLStringsEqual(ctx_, {"http://nowhere.example:1"}, {"http://10.0.0.1:1"}, {&resolver_, 4s}));
    done = true;
  });
  // Lookups happen at 0s, 4s and 8s. Each step waits until the worker is pausing, since a pause
  // begun after the step would be measured from the later time.
  for (int i = 0; i < 2; ++i) {
    clock.BlockUntilWaiters(1);
    clock.Step(4s);
  }
  clock.BlockUntilWaiters(1);  // the last pause is cut to the deadline
  // At 8s, 2s remain of the 10s, so the worker must still be waiting until the next step.
  EXPECT_FALSE(done.load());
  clock.Step(2s);
  t.join();
  EXPECT_EQ(resolver_.calls["nowhere.example:1"], 3);
  EXPECT_EQ(ctx_.Err().code(), base::Code::kDeadlineExceeded);
}

TEST(ResolveTCPAddrsTest, LeavesInputsUnchanged) {
  FakeResolver r;
  auto u = types::ParseURL("http://infra.example:2380");
  ASSERT_TRUE(u.ok());
  std::vector<std::vector<types::URL>> lists{{*u}};
  auto out = ResolveTCPAddrs(Context::WithTimeout(30s), lists, {&r, 0ns});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)[0][0].String(), "http://10.0.0.1:2380");
  EXPECT_EQ(lists[0][0].Host, "infra.example:2380");
}

}  // namespace
}  // namespace unicorv::hoard::pkg::netutil
