// A store server for the handler tests: a real key tree behind the v2
// request path, applied at once on the caller's thread, and a cluster whose
// answers the test sets.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "base/http/http.h"
#include "hoard/hoardserver/vars.h"
#include "base/mutex.h"
#include "hoard/hoardserver/api/capability.h"
#include "hoard/hoardserver/api/v2http/http.h"
#include "hoard/hoardserver/v2_apply.h"
#include "base/clock/clock.h"

namespace unicorv::hoard::hoardserver::api::v2http {

// The test clock starts at 2023-11-14T22:13:20Z.
using base::clock::FakeClock;
const base::clock::Time kStart{std::chrono::seconds(1'700'000'000)};

// One object plays both sides: the handlers reach it as the Server, and the applier gets it as its
// V2Cluster. The data members are public, so a test sets answers before a request and reads what
// was recorded after it.
class FakeServer : public Server, public V2Cluster {
 public:
  FakeServer() : tree(store::New({"/0", "/1"}, &clock)), applier(NewApplierV2(tree.get(), this)) {
    membership::Member m;
    m.set_id(0x1234);
    m.set_name("default");
    m.add_peerurls("http://localhost:2380");
    m.add_clienturls("http://localhost:2379");
    members.push_back(m);
  }

  // A set `fail` answers before the tree is touched. Plain reads and watches then go straight to
  // the tree, and everything else goes through the applier.
  V2Response Do(const raft::Context&, ::hoardserverpb::Request r) override {
    if (fail) {
      V2Response out;
      out.Err = *fail;
      return out;
    }
    // The new name makes a quorum read miss the branch below and pass through the applier like a
    // write. A quorum GET that also asks to wait is therefore not served as a watch here.
    if (r.method() == "GET" && r.quorum()) r.set_method("QGET");
    V2Response out;
    if (r.method() == "GET" || r.method() == "HEAD") {
      if (r.method() == "GET" && r.wait()) {
        auto w = tree->Watch(r.path(), r.recursive(), r.stream(), r.since());
        if (w.ok()) {
          out.Watcher = *w;
          // Runs after the watcher is registered and before the answer returns. `mu` is not held
          // here, so the callback may itself call Do with a write to trigger the event.
          if (on_watch) on_watch();
        } else {
          out.StoreErr = w.error();
        }
        return out;
      }
      auto ev = tree->Get(r.path(), r.recursive(), r.sorted());
      if (ev.ok()) {
        out.Event = *ev;
      } else {
        out.StoreErr = ev.error();
      }
      return out;
    }
    // Applies are serialized, as requests may come from several threads. The reads above do not
    // take `mu`.
    base::MutexLock lock(mu);
    return ApplyV2Request(*applier, r);
  }
  uint64_t ID() const override { return 0x1234; }
  uint64_t Leader() const override { return leader; }
  uint64_t Index() const override { return 7; }
  uint64_t Term() const override { return 2; }
  uint64_t ClusterID() const override { return 0xabc; }
  std::vector<membership::Member> Members() const override { return members; }
  std::optional<membership::Member> Member(uint64_t id) const override {
    for (const auto& m : members) {
      if (m.id() == id) return m;
    }
    return std::nullopt;
  }
  bool IsIDRemoved(uint64_t id) const override { return removed_ids.count(id) > 0; }
  std::optional<version::SemVer> ClusterVersion() const override { return cluster_version; }
  base::Status AddMember(const raft::Context&, const membership::Member& m) override {
    // The change is recorded even when `member_result` is a failure, and `members` stays as it
    // was, so a later Members() does not show it.
    added.push_back(m);
    return member_result;
  }
  base::Status RemoveMember(const raft::Context&, uint64_t id) override {
    removed.push_back(id);
    return member_result;
  }
  base::Status UpdateMember(const raft::Context&, const membership::Member& m) override {
    updated.push_back(m);
    return member_result;
  }
  std::string StoreStats() override { return tree->JsonStats(); }
  std::string SelfStats() override { return R"({"name":"default"})"; }
  std::optional<std::string> LeaderStats() override { return leader_stats; }
  bool ClientCertAuthEnabled() const override { return client_cert_auth; }
  base::Status StorageFault() const override { return storage_fault; }
  base::Status storage_fault;
  bool IsCapabilityEnabled(std::string_view c) const override { return capabilities.count(c) != 0; }
  // The transparent comparator lets IsCapabilityEnabled look up a string_view without building a
  // string.
  std::set<std::string, std::less<>> capabilities = {"auth", "v3rpc"};
  std::vector<std::pair<std::string, std::string>> DebugVars() const override { return vars.Render(); }
  Vars vars;

  // V2Cluster
  void UpdateAttributes(uint64_t, const std::string&, const std::vector<std::string>&) override {}
  // Later ClusterVersion() calls return this value.
  void SetVersion(const version::SemVer& v) override { cluster_version = v; }

  // Declaration order matters: members are built in this order, the tree takes the clock's address
  // and the applier takes the tree's pointer. Destruction runs in reverse, so the applier goes
  // first.
  FakeClock clock{kStart};
  std::unique_ptr<store::Store> tree;
  std::unique_ptr<ApplierV2> applier;
  base::Mutex mu;
  std::optional<base::Status> fail;
  std::function<void()> on_watch;
  uint64_t leader = 0x1234;
  std::vector<membership::Member> members;
  // Resetting this to nullopt stands for a cluster whose version is not decided yet.
  std::optional<version::SemVer> cluster_version = version::SemVer{3, 1, 0, "", ""};
  base::Status member_result;
  std::vector<membership::Member> added, updated;
  std::vector<uint64_t> removed;
  std::set<uint64_t> removed_ids;
  std::optional<std::string> leader_stats;
  bool client_cert_auth = false;
};

// Hashing that costs nothing: the handler tests are not about bcrypt.
class PlainPasswords : public auth::PasswordStore {
 public:
  // HashPassword turns "pw" into "h:pw", and this rebuilds the same text to compare, so both must
  // keep the same prefix.
  bool CheckPassword(std::string_view hash, std::string_view password) const override {
    return hash == "h:" + std::string(password);
  }
  base::Result<std::string> HashPassword(std::string_view password) const override {
    return "h:" + std::string(password);
  }
};

// A recorder whose chunks another thread can wait for.
class SyncRecorder : public base::http::ResponseRecorder {
 public:
  base::Status StartStream(int st, base::http::bh::fields headers) override {
    // The base recorder is changed under `mu` because WaitChunks reads `chunks` from another
    // thread.
    base::MutexLock lock(mu);
    auto s = ResponseRecorder::StartStream(st, std::move(headers));
    cv.NotifyAll();
    return s;
  }
  base::Status WriteChunk(std::string_view data) override {
    base::MutexLock lock(mu);
    auto s = ResponseRecorder::WriteChunk(data);
    cv.NotifyAll();
    return s;
  }
  // Returns once at least `n` chunks are recorded, at once if they already are. There is no time
  // limit, so `n` must not exceed what the stream will write.
  void WaitChunks(size_t n) {
    base::MutexLock lock(mu);
    cv.Wait(lock, [&] { return chunks.size() >= n; });
  }
  base::Mutex mu;
  base::CondVar cv;
};

// Tests fill this by position, as in {"PUT", "/v2/keys/a?value=1"}, which leaves the body, content
// type and headers empty and `remote` at its default. Reordering the fields would change the
// meaning of those calls.
struct Call {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote = "127.0.0.1:40000";
};

inline base::http::ServerRequest MakeRequest(const Call& c) {
  // 11 is Beast's notation for HTTP/1.1.
  base::http::Request msg{base::http::bh::string_to_verb(c.method), c.target, 11};
  // A method Beast does not know keeps its own text this way, so tests can send made-up methods.
  if (msg.method() == base::http::bh::verb::unknown) msg.method_string(c.method);
  if (!c.content_type.empty()) msg.set(base::http::bh::field::content_type, c.content_type);
  // set() replaces, so a name listed twice keeps its last value, and a Content-Type given here
  // overrides `content_type`.
  for (const auto& [k, v] : c.headers) msg.set(k, v);
  msg.body() = c.body;
  // Must follow the body assignment, since it derives Content-Length from the body.
  msg.prepare_payload();
  base::http::ConnInfo conn;
  conn.remote_addr = c.remote;
  auto r = base::http::MakeServerRequest(std::move(msg), conn);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return std::move(r).value();
}

inline std::string Header(const base::http::ResponseRecorder& rec, std::string_view name) {
  auto it = rec.header.find(boost::beast::string_view(name.data(), name.size()));
  return it == rec.header.end() ? "<none>" : std::string(it->value());
}

// The client handler over a FakeServer, with the "auth" capability on.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    handler_ = NewClientHandler(server_, std::chrono::seconds(5), &passwords_);
  }

  // The recorder is new for each call, while `server_` keeps its tree and recorded changes, so one
  // test can write and then read back.
  base::http::ResponseRecorder Serve(const Call& c) {
    auto r = MakeRequest(c);
    base::http::ResponseRecorder rec;
    handler_(r, rec);
    return rec;
  }

  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  // Declared before `handler_`, which was given its address, so it is destroyed after the handler.
  PlainPasswords passwords_;
  base::http::Handler handler_;
};

}  // namespace unicorv::hoard::hoardserver::api::v2http
