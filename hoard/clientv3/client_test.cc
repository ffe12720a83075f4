#include "hoard/clientv3/client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "hoard/clientv3/fake_store_test.h"
#include "hoard/clientv3/local_kv.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::clientv3 {
namespace {

namespace rpctypes = hoardserver::api::v3rpc::rpctypes;
using testing::FakeStore;

class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> Connect(Config cfg = {}) {
    if (cfg.Endpoints.empty()) cfg.Endpoints = {store_.Endpoint()};
    auto c = Client::New(std::move(cfg));
    EXPECT_TRUE(c.ok()) << c.status().ToString();
    return c.ok() ? std::move(*c) : nullptr;
  }
  FakeStore store_;
  Context ctx_;
};

TEST(EndpointTest, ParseAndLoopback) {
  struct Case {
    std::string in, protocol, host, scheme;
  } cases[] = {
      {"http://10.0.0.1:2379", "tcp", "10.0.0.1:2379", "http"},
      {"https://h:1/x", "tcp", "h:1", "https"},
      {"unix://sock", "unix", "sock", "unix"},
      // A user name in the URL is no part of the address dialled.
      {"http://u:p@10.0.0.1:2379/x", "tcp", "10.0.0.1:2379", "http"},
      {"unix://me@sock", "unix", "sock", "unix"},
      {"ftp://h:1", "", "h:1", "ftp"},
      {"127.0.0.1:2379", "tcp", "127.0.0.1:2379", ""},
  };
  for (const auto& c : cases) {
    ParsedEndpoint p = ParseEndpoint(c.in);
    EXPECT_EQ(p.protocol, c.protocol) << c.in;
    EXPECT_EQ(p.host, c.host) << c.in;
    EXPECT_EQ(p.scheme, c.scheme) << c.in;
    EXPECT_EQ(GetHost(c.in), c.host) << c.in;
  }
  for (const char* h : {"127.0.0.1:1", "localhost:2", "[::1]:3", "127.9.9.9"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"10.0.0.1:1", "example.test:2", "[fe80::1]:3"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST(ClientNew, RefusesEmptyListAndClearTextTokenToRemoteHosts) {
  EXPECT_EQ(Client::New(Config{}).status(), ErrNoEndpoints());
  Config cfg;
  cfg.Endpoints = {"http://10.1.2.3:2379"};
  cfg.Username = "u";
  cfg.Password = "p";
  auto c = Client::New(cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.status().message().find("in clear"), std::string::npos);
  // Without credentials a remote plain endpoint is fine (nothing secret sent).
  cfg.Password.clear();
  EXPECT_TRUE(Client::New(cfg).ok());
}

// The scheme picks the transport security: "http" is plain even with a TLS
// configuration, "https" is TLS even without one, and a bare host:port is
// TLS exactly when a configuration is given. The store here speaks plain, so
// a TLS endpoint never becomes ready.
TEST_F(ClientTest, SchemeChoosesTransportSecurity) {
  const std::string hostport = store_.Endpoint().substr(std::string("http://").size());
  struct Case {
    std::string endpoint;
    bool tls_config, plain;
  } cases[] = {
      {"http://" + hostport, true, true},
      {"https://" + hostport, false, false},
      {hostport, false, true},
      {hostport, true, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Endpoints = {c.endpoint};
    if (c.tls_config) cfg.TLS = TLSConfig{};
    cfg.DialTimeout = c.plain ? std::chrono::milliseconds(std::chrono::seconds(60)) : std::chrono::milliseconds(300);
    auto made = Client::New(cfg);
    if (c.plain) {
      EXPECT_TRUE(made.ok()) << c.endpoint << " " << made.status().ToString();
    } else {
      EXPECT_EQ(made.status(), ErrDialTimeout()) << c.endpoint;
    }
  }
}

TEST_F(ClientTest, EndpointWithAUserNameReachesItsHost) {
  std::string ep = store_.Endpoint();
  ep.insert(ep.find("://") + 3, "someone@");
  Config cfg;
  cfg.Endpoints = {ep};
  auto c = Connect(cfg);
  ASSERT_NE(c, nullptr);
  // Bounded so that an address nobody listens on fails the case, not hangs it.
  auto [ctx, stop] = Context::WithTimeout(ctx_, std::chrono::seconds(60));
  EXPECT_TRUE(c->kv().Put(ctx, "/u", "x").ok());
  auto got = c->kv().Get(ctx, "/u");
  stop();
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  ASSERT_EQ(got->kvs_size(), 1);
}

TEST_F(ClientTest, PutGetDeleteAndTransactions) {
  auto c = Connect();
  ASSERT_TRUE(c->kv().Put(ctx_, "/a/1", "x").ok());
  ASSERT_TRUE(c->kv().Put(ctx_, "/a/2", "y").ok());
  ASSERT_TRUE(c->kv().Put(ctx_, "/b", "z").ok());
  auto got = c->kv().Get(ctx_, "/a/", {WithPrefix()});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->kvs_size(), 2);
  EXPECT_EQ(got->kvs(1).value(), "y");

  // Create only when absent: the store layer's create.
  auto create = [&](const std::string& key) {
    return c->kv()
        .NewTxn(ctx_)
        ->If({Compare(ModRevision(key), "=", 0)})
        .Then({OpPut(key, "new")})
        .Else({OpGet(key)})
        .Commit();
  };
  auto first = create("/c");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->succeeded());
  auto second = create("/c");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->succeeded());
  ASSERT_EQ(second->responses_size(), 1);
  EXPECT_EQ(second->responses(0).response_range().kvs(0).value(), "new");

  auto del = c->kv().Delete(ctx_, "/b");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->deleted(), 1);
  ASSERT_TRUE(c->kv().Compact(ctx_, 3).ok());
  EXPECT_FALSE(store_.last_compact_.physical());
  EXPECT_EQ(store_.last_compact_.revision(), 3);

  // An empty transaction is sent as such.
  ASSERT_TRUE(c->kv().NewTxn(ctx_)->Commit().ok());
  EXPECT_EQ(store_.LastTxn().compare_size() + store_.LastTxn().success_size(), 0);
}

TEST_F(ClientTest, ReadsRepeatNonHaltingErrorsWritesDoNot) {
  auto c = Connect();
  grpc::Status internal(grpc::StatusCode::INTERNAL, "transient");
  grpc::Status no_leader(grpc::StatusCode::UNAVAILABLE, "hoardserver: no leader");
  store_.FailNext("Range", internal);
  store_.FailNext("Range", no_leader);
  EXPECT_TRUE(c->kv().Get(ctx_, "k").ok());
  EXPECT_EQ(store_.Calls("Range"), 3);

  store_.FailNext("Put", internal);
  EXPECT_EQ(c->kv().Put(ctx_, "k", "v").status(), base::Internal("transient"));
  EXPECT_EQ(store_.Calls("Put"), 1);
  // A store error stays typed, whatever transport code it came with.
  store_.FailNext("Put", no_leader);
  EXPECT_EQ(c->kv().Put(ctx_, "k", "v").status(), rpctypes::ErrGRPCNoLeader());

  // A transaction with any write is not repeated.
  store_.FailNext("Txn", internal);
  auto txn = c->kv().NewTxn(ctx_)->Then({OpGet("k")}).Else({OpPut("k", "v")}).Commit();
  EXPECT_FALSE(txn.ok());
  EXPECT_EQ(store_.Calls("Txn"), 1);
  // A read-only one is.
  store_.FailNext("Txn", internal);
  EXPECT_TRUE(c->kv().NewTxn(ctx_)->Then({OpGet("k")}).Commit().ok());
  EXPECT_EQ(store_.Calls("Txn"), 3);
}

TEST_F(ClientTest, CancelledReadReturnsContextError) {
  auto c = Connect();
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(c->kv().Get(ctx, "k").status(), base::Cancelled("context canceled"));
}

// A cancellable root ends at its cancel alone, once, and takes its children
// and their calls with it, as a child of a root that never ends does.
TEST_F(ClientTest, CancellableRootEndsOnlyAtItsCancel) {
  auto c = Connect();
  const struct {
    const char* name;
    std::function<std::pair<Context, std::function<void()>>()> make;
  } cases[] = {
      {"root", [] { return Context::Cancellable(); }},
      {"child of a root that never ends", [] { return Context::WithCancel(Context::Background()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = tc.make();
    auto [child, child_cancel] = Context::WithCancel(ctx);
    int ran = 0;
    auto cb = ctx.OnDone([&] { ++ran; });
    EXPECT_TRUE(ctx.Err().ok());
    EXPECT_FALSE(ctx.Deadline().has_value());
    EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(0)));
    EXPECT_TRUE(c->kv().Get(ctx, "k").ok());
    cancel();
    cancel();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ctx.Err(), base::Cancelled("context canceled"));
    EXPECT_EQ(child.Err(), base::Cancelled("context canceled"));
    EXPECT_EQ(c->kv().Get(child, "k").status(), base::Cancelled("context canceled"));
    child_cancel();
  }
}

TEST(ClientUnreachable, FailFastWriteWaitsForConnectionUntilContextEnds) {
  // A port nothing listens on: the write keeps being repeated, paced, until
  // its context ends; the caller sees the context's error.
  Config cfg;
  cfg.Endpoints = {"http://127.0.0.1:1"};
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.ok());
  auto [ctx, stop] = Context::WithTimeout(Context(), std::chrono::milliseconds(300));
  base::Status s = (*c)->kv().Put(ctx, "k", "v").status();
  stop();
  EXPECT_EQ(s, base::DeadlineExceeded("context deadline exceeded"));

  cfg.DialTimeout = std::chrono::milliseconds(100);
  EXPECT_EQ(Client::New(cfg).status(), ErrDialTimeout());
  // The first token fetch is bounded by the same timeout.
  cfg.Username = "u";
  cfg.Password = "p";
  EXPECT_EQ(Client::New(cfg).status(), ErrDialTimeout());
}

// The authentication client has no retry policy: its writes fail at once
// while no endpoint is ready, its reads wait until their context ends.
TEST(ClientUnreachable, AuthWritesFailFastAndReadsWait) {
  // A port bound but not listening refuses, and stays ours for the test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Config cfg;
  cfg.Endpoints = {"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ((*c)->auth().UserAdd(Context(), "u", "p").status(), ErrNoEndpoints());
  auto [ctx, stop] = Context::WithTimeout(Context(), std::chrono::milliseconds(200));
  EXPECT_EQ((*c)->auth().UserGet(ctx, "u").status(), base::DeadlineExceeded("context deadline exceeded"));
  stop();
  ::close(fd);
}

TEST_F(ClientTest, UnreachableFirstEndpointFallsOverToTheNext) {
  Config cfg;
  cfg.Endpoints = {"http://127.0.0.1:1", store_.Endpoint()};
  auto c = Connect(cfg);
  ASSERT_TRUE(c->kv().Put(ctx_, "k", "v").ok());
  EXPECT_EQ(store_.Calls("Put"), 1);
}

TEST_F(ClientTest, TokenIsSentAndRefreshedWhenRefused) {
  Config cfg;
  cfg.Username = "u";
  cfg.Password = "p";
  auto c = Connect(cfg);
  ASSERT_NE(c, nullptr);
  store_.require_token = true;
  ASSERT_TRUE(c->kv().Put(ctx_, "k", "v").ok());
  EXPECT_EQ(store_.Tokens().back(), "t1");
  EXPECT_EQ(store_.Calls("Authenticate"), 1);

  store_.valid_token = "t2";  // the old token expires
  ASSERT_TRUE(c->kv().Put(ctx_, "k", "v").ok());
  EXPECT_EQ(store_.Calls("Authenticate"), 2);
  EXPECT_EQ(store_.Tokens().back(), "t2");

  Config bad;
  bad.Endpoints = {store_.Endpoint()};
  bad.Username = "u";
  bad.Password = "wrong";
  EXPECT_EQ(Client::New(bad).status(), rpctypes::ErrGRPCAuthFailed());
  // Half a credential means no authentication at all.
  bad.Password.clear();
  store_.require_token = false;
  auto anon = Client::New(bad);
  ASSERT_TRUE(anon.ok());
  int before = store_.Tokens().size();
  ASSERT_TRUE((*anon)->kv().Get(ctx_, "k").ok());
  EXPECT_EQ(static_cast<int>(store_.Tokens().size()), before);
}

TEST_F(ClientTest, SyncEndpointsAndCloseTwice) {
  auto c = Connect();
  store_.AddMember({"a", "b"});
  store_.AddMember({"c"});
  store_.FailNext("MemberList", grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip"));
  ASSERT_TRUE(c->Sync(ctx_).ok());
  EXPECT_EQ(c->Endpoints(), (std::vector<std::string>{"a", "b", "c"}));
  auto copy = c->Endpoints();
  copy.clear();
  EXPECT_EQ(c->Endpoints().size(), 3u);
  EXPECT_TRUE(c->Close().ok());
  EXPECT_EQ(c->Close(), ErrConnClosing());
}

// Members that name no client URL would leave the client nothing to reach
// the store with, not even to sync again: the sync fails and the list stays.
TEST_F(ClientTest, SyncOverMembersWithoutClientURLsKeepsTheEndpoints) {
  auto c = Connect();
  store_.AddMember({});
  EXPECT_EQ(c->Sync(ctx_), ErrNoEndpoints());
  EXPECT_EQ(c->Endpoints(), (std::vector<std::string>{store_.Endpoint()}));
  EXPECT_TRUE(c->kv().Put(ctx_, "k", "v").ok());
}

// The member of this process a client reaches without gRPC, counting what
// reaches it.
class CountingMember final : public LocalKV {
 public:
  grpc::Status Range(const Context&, const pb::RangeRequest&, pb::RangeResponse*) override { return Count(); }
  grpc::Status Put(const Context&, const pb::PutRequest&, pb::PutResponse*) override { return Count(); }
  grpc::Status DeleteRange(const Context&, const pb::DeleteRangeRequest&, pb::DeleteRangeResponse*) override {
    return Count();
  }
  grpc::Status Txn(const Context&, const pb::TxnRequest&, pb::TxnResponse*) override { return Count(); }
  std::atomic<int> calls{0};

 private:
  grpc::Status Count() {
    calls++;
    return grpc::Status::OK;
  }
};

// A closed client sends nothing more, over gRPC or to the member of this
// process: each call fails at once with the closed connection's error.
TEST_F(ClientTest, CallsAfterCloseFailAtOnceAndReachNoStore) {
  for (const bool in_process : {false, true}) {
    SCOPED_TRACE(in_process ? "in process" : "over gRPC");
    auto member = std::make_shared<CountingMember>();
    if (in_process) RegisterLocalKV({store_.Endpoint()}, member);
    auto c = Connect();
    ASSERT_TRUE(c->kv().Put(ctx_, "k", "v").ok());
    EXPECT_EQ(member->calls, in_process ? 1 : 0) << "the route the test means";
    ASSERT_TRUE(c->Close().ok());
    const std::vector<std::string> methods = {"Range", "Put", "DeleteRange", "Txn", "LeaseGrant", "MemberList",
                                              "Alarm"};
    std::map<std::string, int> before;
    for (const auto& m : methods) before[m] = store_.Calls(m);
    const int member_before = member->calls;
    // A context of its own that never ends: the call must not wait on it.
    Context never;
    const struct {
      const char* name;
      std::function<base::Status()> call;
    } calls[] = {
        {"get", [&] { return c->kv().Get(never, "k").status(); }},
        {"put", [&] { return c->kv().Put(never, "k", "w").status(); }},
        {"delete", [&] { return c->kv().Delete(never, "k").status(); }},
        {"txn", [&] { return c->kv().NewTxn(never)->Then({OpPut("k", "x")}).Commit().status(); }},
        {"txn without waiting",
         [&] {
           base::Status got = base::Internal("no answer");
           c->kv().NewTxn(never)->Then({OpPut("k", "x")}).CommitAsync(
               [&](base::Result<TxnResponse> r) { got = r.status(); });
           return got;
         }},
        {"lease grant", [&] { return c->lease().Grant(never, 10).status(); }},
        {"member list", [&] { return c->cluster().MemberList(never).status(); }},
        {"alarm list", [&] { return c->maintenance().AlarmList(never).status(); }},
    };
    for (const auto& call : calls) EXPECT_EQ(call.call(), ErrConnClosing()) << call.name;
    for (const auto& m : methods) EXPECT_EQ(store_.Calls(m), before[m]) << m << " reached the store";
    EXPECT_EQ(member->calls, member_before) << "a call reached the member of this process";
    if (in_process) RegisterLocalKV({store_.Endpoint()}, nullptr);
  }
}

TEST_F(ClientTest, DialReachesOnlyListedEndpointsAsListed) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  const std::string hostport = store_.Endpoint().substr(std::string("http://").size());
  // The host in another form is the listed plain endpoint, not a TLS one.
  for (const std::string& ep : {store_.Endpoint(), hostport, "https://" + hostport}) {
    auto ch = c->Dial(ep);
    ASSERT_TRUE(ch.ok()) << ep << ": " << ch.status().ToString();
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::RangeRequest req;
    req.set_key("k");
    pb::RangeResponse resp;
    grpc::Status s = pb::KV::NewStub(*ch)->Range(&call, req, &resp);
    EXPECT_TRUE(s.ok()) << ep << ": " << s.error_message();
  }
  for (const std::string& ep : {std::string("http://127.0.0.2:1"), std::string("10.0.0.1:2379")}) {
    EXPECT_EQ(c->Dial(ep).status().code(), base::Code::kInvalidArgument) << ep;
  }
  // The refused endpoint is quoted with its quotes and controls escaped.
  EXPECT_EQ(c->Dial("http://a\"b\n:1").status().message(),
            R"(hoardclient: "http://a\"b\n:1" is not an endpoint of the client)");
}

// The value of one series in the process registry's text form, 0 when absent.
double Series(const std::string& line_start) {
  std::string text = base::metrics::DefaultRegistry().TextExposition();
  for (size_t at = 0; (at = text.find(line_start, at)) != std::string::npos; at += line_start.size()) {
    if (at != 0 && text[at - 1] != '\n') continue;
    return std::stod(text.substr(at + line_start.size()));
  }
  return 0;
}

TEST_F(ClientTest, CallsAreCountedByMethodAndResult) {
  const std::string labels = "grpc_method=\"MemberList\",grpc_service=\"hoardserverpb.Cluster\",grpc_type=\"unary\"}";
  struct Case {
    std::string name;
    double delta;
  } want[] = {
      {"grpc_client_started_total{" + labels, 2},
      {"grpc_client_msg_sent_total{" + labels, 2},
      {"grpc_client_msg_received_total{" + labels, 1},
      {"grpc_client_handled_total{grpc_code=\"OK\"," + labels, 1},
      {"grpc_client_handled_total{grpc_code=\"Unavailable\"," + labels, 1},
      // The token fetch's own connection is not the client's traffic.
      {"grpc_client_started_total{grpc_method=\"Authenticate\",grpc_service=\"hoardserverpb.Auth\",grpc_type=\"unary\"}",
       0},
  };
  std::vector<double> before;
  for (const auto& w : want) before.push_back(Series(w.name + " "));
  Config cfg;
  cfg.Username = "u";
  cfg.Password = "p";
  auto c = Connect(cfg);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(store_.Calls("Authenticate"), 1);
  store_.FailNext("MemberList", grpc::Status(grpc::StatusCode::UNAVAILABLE, "blip"));
  ASSERT_TRUE(c->cluster().MemberList(ctx_).ok());  // refused once, then repeated
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(Series(want[i].name + " ") - before[i], want[i].delta) << want[i].name;
  }
}

TEST_F(ClientTest, LeaseGrantRevokeAndKeepAliveOnce) {
  auto c = Connect();
  store_.FailNext("LeaseGrant", grpc::Status(grpc::StatusCode::UNAVAILABLE, "no address"));
  auto g = c->lease().Grant(ctx_, 10);
  ASSERT_TRUE(g.ok()) << g.status().ToString();
  EXPECT_EQ(g->ttl(), 10);
  auto ka = c->lease().KeepAliveOnce(ctx_, g->id());
  ASSERT_TRUE(ka.ok());
  EXPECT_EQ(ka->ttl(), 10);
  ASSERT_TRUE(c->lease().Revoke(ctx_, g->id()).ok());
  EXPECT_EQ(c->lease().KeepAliveOnce(ctx_, g->id()).status(), rpctypes::ErrGRPCLeaseNotFound());
  EXPECT_EQ(c->lease().Revoke(ctx_, g->id()).status(), rpctypes::ErrGRPCLeaseNotFound());
}

TEST_F(ClientTest, AlarmDisarm) {
  auto c = Connect();
  // Nothing raised: disarming everything sends no DEACTIVATE.
  pb::AlarmMember all;
  auto none = c->maintenance().AlarmDisarm(ctx_, all);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->alarms_size(), 0);
  EXPECT_EQ(store_.AlarmRequests().size(), 1u);

  store_.RaiseAlarm(3, pb::NOSPACE);
  store_.RaiseAlarm(4, pb::NOSPACE);
  auto r = c->maintenance().AlarmDisarm(ctx_, all);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->alarms_size(), 2);
  auto reqs = store_.AlarmRequests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].action(), pb::AlarmRequest::DEACTIVATE);
  EXPECT_EQ(reqs[3].memberid(), 4u);

  pb::AlarmMember one;
  one.set_memberid(0);
  one.set_alarm(pb::NOSPACE);
  ASSERT_TRUE(c->maintenance().AlarmDisarm(ctx_, one).ok());
  EXPECT_EQ(store_.AlarmRequests().back().alarm(), pb::NOSPACE);
  EXPECT_EQ(store_.AlarmRequests().size(), 5u);
}

TEST_F(ClientTest, DisarmingEverythingSendsOneDeactivatePerListedAlarm) {
  auto c = Connect();
  // A listed alarm that itself reads as "everything" is disarmed by one
  // call, not by listing again.
  store_.RaiseAlarm(0, pb::NONE);
  auto r = c->maintenance().AlarmDisarm(ctx_, pb::AlarmMember());
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->alarms_size(), 1);
  auto reqs = store_.AlarmRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].action(), pb::AlarmRequest::GET);
  EXPECT_EQ(reqs[1].action(), pb::AlarmRequest::DEACTIVATE);
  EXPECT_EQ(reqs[1].memberid(), 0u);
  EXPECT_EQ(reqs[1].alarm(), pb::NONE);
}

TEST_F(ClientTest, SnapshotDeliversBytesThenTheStreamError) {
  auto c = Connect();
  auto r = c->maintenance().Snapshot(ctx_);
  ASSERT_TRUE(r.ok());
  std::string all;
  for (;;) {
    auto chunk = (*r)->Read();
    if (!chunk.ok()) {
      EXPECT_EQ(chunk.status(), base::Internal("disk gone"));
      break;
    }
    ASSERT_FALSE(chunk->empty()) << "the stream ended without its error";
    all += *chunk;
  }
  EXPECT_EQ(all, "abcdef");
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
