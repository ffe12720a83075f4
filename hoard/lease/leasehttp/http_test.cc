/*
 * Exercises lease forwarding end to end without a network: a real lessor over an in-memory backend
 * sits behind the handler, and a loopback transport feeds client requests straight into it. Lease
 * time comes from a counter the tests advance by hand, while the wait for the applied index runs
 * in real time on a shared notification. Replies the handler would not give, such as a wrong ID,
 * an undecodable body or a hang, come from hand-written transports instead.
 */
#include "base/mutex.h"
#include "hoard/lease/leasehttp/http.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace unicorv::hoard::lease::leasehttp {
namespace {

using namespace std::chrono_literals;

class LeaseHTTPTest : public ::testing::Test {
 protected:
  LeaseHTTPTest() : env_(mvcc::backend::NewMemEngineEnv()), b_(env_, "db") {
    // The minimum TTL stays at its default of 0, so granted TTLs come back exactly as the tests
    // ask for them.
    LessorOptions o;
    o.clock = [this] { return now_.load(); };
    l_ = NewLessor(&b_, o);
    applied_->Notify();
  }
  LeaseHandler Handler(std::chrono::milliseconds timeout = 1s) {
    // The lambda reads applied_ at each call, so replacing the notification also changes what
    // handlers built earlier wait on.
    return LeaseHandler(
        l_.get(), [this](std::chrono::milliseconds limit) { return applied_->WaitFor(limit); }, timeout);
  }
  // Delivers the request to the handler as the peer endpoint would.
  Transport Loopback(LeaseHandler& h) {
    // The handler is held by reference and must outlive the transport.
    return [&h](const HttpRequest& req, std::stop_token) -> base::Result<HttpResponse> {
      HttpRequest r = req;
      r.url = req.url.substr(std::string_view("http://leader").size());
      return h.Serve(r);
    };
  }

  // Nanoseconds. Atomic because the lessor's expiry scan reads the clock from another thread;
  // declared before l_ so that it outlives the lessor using it.
  std::atomic<uint64_t> now_{1'000'000'000};
  std::shared_ptr<mvcc::backend::EngineEnv> env_;
  mvcc::backend::Backend b_;
  std::unique_ptr<Lessor> l_;
  std::shared_ptr<base::Notification> applied_ = std::make_shared<base::Notification>();
};

TEST_F(LeaseHTTPTest, HandlerRefusesBadRequests) {
  LeaseHandler h = Handler();
  auto r = h.Serve({"GET", "/leases", {}, ""});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
  // The path is quoted as a text: quotes and control bytes escaped,
  // printable UTF-8 as it is.
  for (const auto& [path, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"/leases/x\"y", "\"/leases/x\\\"y\""},
           {"/leases/\x01", "\"/leases/\\x01\""},
           {"/leases/caf\xc3\xa9", "\"/leases/caf\xc3\xa9\""},
       }) {
    r = h.Serve({"POST", path, {}, ""});
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, "unknown request path " + quoted + "\n");
  }
  // A lone 0xff is a varint whose continuation bit promises a byte that never comes, so protobuf
  // parsing fails.
  r = h.Serve({"POST", "/leases", {}, "\xff"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "error unmarshalling request\n");
}

TEST_F(LeaseHTTPTest, RenewForwarding) {
  LeaseHandler h = Handler();
  Transport rt = Loopback(h);
  ASSERT_TRUE(l_->Grant(1, 30).ok());
  // Not primary: the leader's own error comes back as an unknown one.
  auto r = RenewHTTP({}, 1, "http://leader/leases", rt);
  EXPECT_EQ(r.status().message(), "lease: unknown error(not a primary lessor\n)");
  // Gives the lease its first real expiry, 30 s from the current clock; until then it never
  // expires and renewals are refused.
  l_->Promote(0s);
  EXPECT_EQ(*RenewHTTP({}, 1, "http://leader/leases", rt), 30);
  EXPECT_EQ(RenewHTTP({}, 2, "http://leader/leases", rt).status(), ErrLeaseNotFound());

  // A leader that has not caught up its applied index answers 408.
  applied_ = std::make_shared<base::Notification>();
  LeaseHandler slow = Handler(1ms);
  EXPECT_EQ(RenewHTTP({}, 1, "http://leader/leases", Loopback(slow)).status(), ErrLeaseHTTPTimeout());

  Transport other = [](const HttpRequest&, std::stop_token) -> base::Result<HttpResponse> {
    ::hoardserverpb::LeaseKeepAliveResponse resp;
    resp.set_id(9);
    return HttpResponse{200, {}, resp.SerializeAsString()};
  };
  EXPECT_EQ(RenewHTTP({}, 1, "u", other).status().message(), "lease: renew id mismatch");
  // A success body that does not decode is refused with the body quoted.
  Transport garbled = [](const HttpRequest&, std::stop_token) -> base::Result<HttpResponse> {
    return HttpResponse{200, {}, "\xff"};
  };
  EXPECT_EQ(RenewHTTP({}, 1, "u", garbled).status().message(), "lease: cannot parse response. data = \"\xff\"");
  EXPECT_EQ(TimeToLiveHTTP({}, 1, false, "u", garbled).status().message(),
            "lease: cannot parse response. data = \"\xff\"");
}

TEST_F(LeaseHTTPTest, TimeToLiveForwarding) {
  LeaseHandler h = Handler();
  Transport rt = Loopback(h);
  ASSERT_TRUE(l_->Grant(1, 3).ok());
  ASSERT_TRUE(l_->Attach(1, {{"a"}, {"b"}}).ok());
  l_->Promote(0s);
  // Must follow Promote, which computes the expiry from the clock: 3 s minus 0.3 s.
  now_ += 300'000'000;  // 2.7 s left
  auto r = TimeToLiveHTTP({}, 1, false, "http://leader/leases/internal", rt);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  // The inner record is the server API's own, handed to its client as is.
  const ::hoardserverpb::LeaseTimeToLiveResponse& ttl = r->leasetimetoliveresponse();
  // The remaining 2.7 s is reported in whole seconds, rounded down.
  EXPECT_EQ(ttl.ttl(), 2);
  EXPECT_EQ(ttl.grantedttl(), 3);
  EXPECT_TRUE(ttl.has_header());
  EXPECT_EQ(ttl.keys_size(), 0);
  r = TimeToLiveHTTP({}, 1, true, "http://leader/leases/internal", rt);
  std::set<std::string> keys(r->leasetimetoliveresponse().keys().begin(),
                             r->leasetimetoliveresponse().keys().end());
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(TimeToLiveHTTP({}, 7, false, "http://leader/leases/internal", rt).status(),
            ErrLeaseNotFound());
}

TEST_F(LeaseHTTPTest, TimeToLiveGivesUpWhenTheContextEnds) {
  // A peer that never answers until the request is abandoned.
  auto abandoned = std::make_shared<base::Notification>();
  Transport hang = [abandoned](const HttpRequest&, std::stop_token cancel) -> base::Result<HttpResponse> {
    base::Mutex m;
    base::CondVar cv;
    base::MutexLock lock(m);
    // The predicate never holds, so only the cancellation ends this wait.
    cv.Wait(lock, cancel, [] { return false; });
    abandoned->Notify();
    return base::Cancelled("request canceled");
  };
  std::stop_source ctx;
  std::thread ender([&] { ctx.request_stop(); });
  auto r = TimeToLiveHTTP(ctx.get_token(), 1, false, "u", hang);
  ender.join();
  EXPECT_EQ(r.status().code(), base::Code::kCancelled);
  // Returns only if the transport was entered and saw the cancellation, not merely if the client
  // call gave up.
  abandoned->Wait();
}

}  // namespace
}  // namespace unicorv::hoard::lease::leasehttp
