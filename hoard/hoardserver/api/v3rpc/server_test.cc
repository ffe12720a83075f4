/*
 * Drives the gRPC services end to end over a loopback channel, with a scripted V3Server behind
 * them whose key space, lessor and auth store are real but live in an in-memory engine. The
 * fixture starts the server and opens the stubs; a test sets the fake's switches, makes calls as a
 * client would, then compares the wire answer with what the fake recorded. gRPC's threads run the
 * fake while the test thread steers it, so switches are atomics and shared waits go through a
 * mutex and condition variable. Plain fields such as range_error are set between calls.
 */
#include "base/mutex.h"
#include "hoard/hoardserver/api/v3rpc/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "hoard/auth/errors.h"
#include "hoard/auth/password.h"
#include "hoard/hoardserver/api/v3rpc/metrics.h"
#include "hoard/hoardserver/api/v3rpc/watch.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"
#include "hoard/hoardserver/membership/errors.h"
#include "hoard/lease/lessor.h"
#include "hoard/mvcc/errors.h"
#include "hoard/mvcc/backend/engine.h"
#include "hoard/mvcc/metrics.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {
namespace {

using namespace std::chrono_literals;

// The in-memory engine, whose database images fail part way while
// `fail_images` is set, as a disk that cannot be read would.
class ImageFaultEnv final : public mvcc::backend::EngineEnv {
 public:
  // How much of an image gets out before the error. The read-error test expects exactly this many
  // bytes, so the database it builds has to be larger than this.
  static constexpr size_t kBytesBeforeFault = 1000;
  // Atomic because the test thread sets it while a server thread may be writing an image. It is
  // read once at the start of each image, so a change applies from the next image on.
  std::atomic<bool> fail_images{false};

  // Wraps the inner engine so that each transaction begun on it is a Tx that knows this
  // environment. The wrappers keep a plain pointer to it, so the environment must outlive the
  // engines it opened.
  base::Result<std::unique_ptr<mvcc::backend::Engine>> Open(const std::string& path) override {
    UNICORV_ASSIGN_OR_RETURN(auto inner, inner_->Open(path));
    return std::unique_ptr<mvcc::backend::Engine>(std::make_unique<Db>(std::move(inner), this));
  }
  bool Exists(const std::string& path) override { return inner_->Exists(path); }
  base::Status Remove(const std::string& path) override { return inner_->Remove(path); }
  base::Status Rename(const std::string& from, const std::string& to) override { return inner_->Rename(from, to); }
  base::Status SyncDir(const std::string& dir) override { return inner_->SyncDir(dir); }

 private:
  // Passes each operation through to the real transaction and changes WriteTo alone, so the stores
  // above see ordinary behaviour except when an image is taken.
  class Tx final : public mvcc::backend::EngineTx {
   public:
    Tx(std::unique_ptr<mvcc::backend::EngineTx> in, ImageFaultEnv* env) : in_(std::move(in)), env_(env) {}
    base::Status CreateBucket(std::string_view name) override { return in_->CreateBucket(name); }
    bool HasBucket(std::string_view name) override { return in_->HasBucket(name); }
    base::Status Put(std::string_view b, std::string_view k, std::string_view v, double fill) override {
      return in_->Put(b, k, v, fill);
    }
    base::Status Delete(std::string_view b, std::string_view k) override { return in_->Delete(b, k); }
    std::optional<std::string> Get(std::string_view b, std::string_view k) override { return in_->Get(b, k); }
    void Scan(std::string_view b, std::string_view from,
              const std::function<bool(std::string_view, std::string_view)>& visit) override {
      in_->Scan(b, from, visit);
    }
    std::vector<std::pair<std::string, bool>> TopLevelNames() override { return in_->TopLevelNames(); }
    int64_t Size() override { return in_->Size(); }
    base::Status Commit() override { return in_->Commit(); }
    base::Status Rollback() override { return in_->Rollback(); }
    // Under the fault the whole image is first written to a string, so a genuine error of the
    // inner engine comes out as itself. Then the first 1000 bytes reach `out` and the call fails:
    // a caller learns of the cut from the status, since the stream itself looks fine.
    base::Result<int64_t> WriteTo(std::ostream& out) override {
      if (!env_->fail_images.load()) return in_->WriteTo(out);
      std::ostringstream whole;
      UNICORV_RETURN_IF_ERROR(in_->WriteTo(whole).status());
      out << whole.str().substr(0, kBytesBeforeFault);
      // SnapshotEndsWithTheImagesReadError compares this text word for word with what the client
      // receives.
      return base::DataLoss("cannot read database page 7");
    }

   private:
    std::unique_ptr<mvcc::backend::EngineTx> in_;
    ImageFaultEnv* env_;
  };
  class Db final : public mvcc::backend::Engine {
   public:
    Db(std::unique_ptr<mvcc::backend::Engine> in, ImageFaultEnv* env) : in_(std::move(in)), env_(env) {}
    base::Result<std::unique_ptr<mvcc::backend::EngineTx>> Begin(bool writable) override {
      // Read and write transactions are wrapped alike, so it doesn't matter which kind the image
      // is taken from.
      UNICORV_ASSIGN_OR_RETURN(auto tx, in_->Begin(writable));
      return std::unique_ptr<mvcc::backend::EngineTx>(std::make_unique<Tx>(std::move(tx), env_));
    }
    base::Status Close() override { return in_->Close(); }

   private:
    std::unique_ptr<mvcc::backend::Engine> in_;
    ImageFaultEnv* env_;
  };
  std::shared_ptr<mvcc::backend::EngineEnv> inner_ = mvcc::backend::NewMemEngineEnv();
};

// A server over a real key space, backend and auth store in memory; the
// operations the services only forward are scripted or recorded.
class FakeServer final : public V3Server {
 public:
  // Built from the bottom up: the backend on the faulty environment, the lessor on the backend,
  // the key space on both, the auth store on the backend. Each takes a plain pointer to what lies
  // below it.
  FakeServer() : env_(std::make_shared<ImageFaultEnv>()) {
    be_ = std::make_unique<mvcc::backend::Backend>(env_, "db");
    lessor_ = lease::NewLessor(be_.get(), {});
    kv_ = std::make_unique<mvcc::WatchableStore>(be_.get(), lessor_.get(), nullptr);
    auth::AuthStoreOptions o;
    o.run_token_keeper = false;
    // The auth store's way to wait until a token's index has been applied here. With applied_ at
    // 0, a token of index 999 stays in Wait until the call's stop token fires, and a token of
    // index 1 goes through after the first login. The deadline argument is unused; the stop token
    // is what ends a wait early.
    auth_ = auth::NewAuthStore(be_.get(), [this](uint64_t i, auth::Deadline, std::stop_token st, const base::ShareOwner&) {
      base::MutexLock l(applied_mu_);
      // Counted on the way in and out, with a wake-up each time, so that WaitIndexWaits can see a
      // call start and stop waiting.
      ++index_waits_;
      applied_cv_.NotifyAll();
      bool applied = applied_cv_.Wait(l, st, [&] { return i <= applied_; });
      --index_waits_;
      applied_cv_.NotifyAll();
      return applied;
    }, o);
  }
  ~FakeServer() override {
    // The auth store goes first because its callback uses applied_mu_ and applied_cv_. Those are
    // declared after auth_, so the default order would destroy them while the store still existed.
    auth_.reset();
    (void)kv_->Close();
    // Comes after the key space is closed, since the key space was given a plain pointer to this
    // lessor.
    lessor_.reset();
  }

  // Cluster id, member id and term all differ, so the header test would notice two of them
  // swapped.
  uint64_t ClusterID() override { return 0x1000; }
  uint64_t ID() override { return 0x2000; }
  uint64_t Term() override { return 7; }
  uint64_t Leader() override { return leader.load(); }
  uint64_t Index() override { return applied_.load(); }
  // Answers for one capability name; a service asking for any other would be refused as not
  // capable even while `capable` is set.
  bool IsCapabilityEnabled(std::string_view c) override { return c == "v3rpc" && capable.load(); }
  // Kept tiny so that losing the leader shows quickly: three election timeouts come to 15 ms.
  std::chrono::milliseconds ElectionTimeout() override { return 5ms; }
  bool QuotaAvailable(const google::protobuf::Message&) override { return quota.load(); }

  base::Result<pb::RangeResponse> Range(const CallContext&, const pb::RangeRequest& r) override {
    // Counted before the scripted error, so `calls` tells whether a request got past the service's
    // own checks, whatever its outcome.
    calls++;
    if (!range_error.ok()) return range_error;
    pb::RangeResponse resp;
    // A server_rev of 0 is the same as an unset revision and leaves the field to the service; any
    // other value has to survive to the client.
    resp.mutable_header()->set_revision(server_rev);
    // Looks up the single key and ignores the request's range_end.
    auto reply = kv_->Range(r.key(), std::nullopt, {});
    for (auto& kv : reply.result.kvs) *resp.add_kvs() = kv;
    return resp;
  }
  base::Result<pb::PutResponse> Put(const CallContext& cc, const pb::PutRequest& r) override {
    calls++;
    // Checks the token and the write permission here, as the service only forwards the request. An
    // error returns before the key space is touched.
    UNICORV_ASSIGN_OR_RETURN(auto info, CallerInfo(cc));
    UNICORV_RETURN_IF_ERROR(auth_->IsPutPermitted(info, r.key()));
    kv_->Put(r.key(), r.value(), r.lease());
    pb::PutResponse resp;
    // Makes the header present with all fields zero, so whatever a client then finds in it was
    // filled in by the service.
    resp.mutable_header();
    return resp;
  }
  base::Result<pb::DeleteRangeResponse> DeleteRange(const CallContext&, const pb::DeleteRangeRequest&) override {
    calls++;
    pb::DeleteRangeResponse resp;
    resp.mutable_header();
    return resp;
  }
  // Executes nothing: the tests need to know only whether a transaction arrives, which the count
  // tells.
  base::Result<pb::TxnResponse> Txn(const CallContext&, const pb::TxnRequest&) override {
    calls++;
    pb::TxnResponse resp;
    resp.mutable_header();
    return resp;
  }
  base::Result<pb::CompactionResponse> Compact(const CallContext&, const pb::CompactionRequest&) override {
    calls++;
    pb::CompactionResponse resp;
    resp.mutable_header();
    return resp;
  }
  // Goes to the real lessor, so keys put with this lease id are attached to it and LeaseKeys can
  // list them. Lease calls leave `calls` alone.
  base::Result<pb::LeaseGrantResponse> LeaseGrant(const CallContext&, const pb::LeaseGrantRequest& r) override {
    auto l = lessor_->Grant(r.id(), r.ttl());
    if (!l.ok()) return l.status();
    pb::LeaseGrantResponse resp;
    resp.mutable_header();
    resp.set_id(r.id());
    return resp;
  }
  // Checks no permission, so a PERMISSION_DENIED for a revoke was decided by the service before it
  // came here.
  base::Result<pb::LeaseRevokeResponse> LeaseRevoke(const CallContext&, const pb::LeaseRevokeRequest& r) override {
    UNICORV_RETURN_IF_ERROR(lessor_->Revoke(r.id()));
    pb::LeaseRevokeResponse resp;
    resp.mutable_header();
    return resp;
  }
  // Answers a TTL of 42 for a lease the test granted with 100, so the client can tell that the
  // value came from the renewal. An unknown id is an error here, which the stream turns into a TTL
  // of 0.
  base::Result<int64_t> LeaseRenew(const CallContext&, int64_t id) override {
    if (!lessor_->Lookup(id)) return lease::ErrLeaseNotFound();
    kv_->Put("renewed", "x", 0);  // moves the revision past the header's
    return 42;
  }
  base::Result<pb::LeaseTimeToLiveResponse> LeaseTimeToLive(const CallContext&,
                                                            const pb::LeaseTimeToLiveRequest&) override {
    return lease::ErrLeaseNotFound();
  }
  std::vector<std::string> LeaseKeys(int64_t id) override {
    auto l = lessor_->Lookup(id);
    // An unknown lease has no keys; it is not an error at this point, and the revoke itself
    // reports it.
    if (!l) return {};
    auto keys = l->Keys();
    return {keys.begin(), keys.end()};
  }
  base::Result<pb::AlarmResponse> Alarm(const CallContext&, const pb::AlarmRequest& r) override {
    // Keeps the action alone. The vector has no lock: the tests look at it after the call that
    // appended to it has returned.
    alarms.push_back(r.action());
    return pb::AlarmResponse();
  }
  // The asynchronous forms answer inline, as a server does for a request it
  // refuses before proposing.
  void RangeAsync(const CallContext& c, const pb::RangeRequest& r, Done<pb::RangeResponse> done) override {
    done(Range(c, r));
  }
  void PutAsync(const CallContext& c, const pb::PutRequest& r, Done<pb::PutResponse> done) override {
    if (!hold_puts) return done(Put(c, r));
    // Held like a proposal that never commits, until the call ends early.
    auto h = std::make_shared<Held>();
    // Kept so that the test can check that the client's deadline came along with the request.
    h->deadline = c.deadline;
    h->done = std::move(done);
    // The cancel hook gets a plain pointer. Were it to hold the shared_ptr, the entry would own
    // itself through on_cancel and never be freed. The `held` list keeps the entry alive until the
    // fake goes.
    Held* raw = h.get();
    {
      base::MutexLock l(held_mu);
      held.push_back(h);
    }
    held_cv.NotifyAll();
    // Registered last and without held_mu: if the call is already cancelled, emplace runs the hook
    // at once on this thread, and the hook needs `done` in place and takes held_mu itself.
    h->on_cancel.emplace(c.cancel, [this, raw] {
      // The call is answered before `ended` is set, and outside the lock, so WaitEnded returning
      // true means that the answer has been given.
      raw->done(base::Status(base::Code::kCancelled, "held call cancelled"));
      base::MutexLock l(held_mu);
      raw->ended = true;
      held_cv.NotifyAll();
    });
  }
  void DeleteRangeAsync(const CallContext& c, const pb::DeleteRangeRequest& r,
                        Done<pb::DeleteRangeResponse> done) override {
    done(DeleteRange(c, r));
  }
  void TxnAsync(const CallContext& c, const pb::TxnRequest& r, Done<pb::TxnResponse> done) override {
    done(Txn(c, r));
  }
  void LeaseGrantAsync(const CallContext& c, const pb::LeaseGrantRequest& r, Done<pb::LeaseGrantResponse> done) override {
    done(LeaseGrant(c, r));
  }
  void LeaseRevokeAsync(const CallContext& c, const pb::LeaseRevokeRequest& r,
                        Done<pb::LeaseRevokeResponse> done) override {
    done(LeaseRevoke(c, r));
  }
  void AlarmAsync(const CallContext& c, const pb::AlarmRequest& r, Done<pb::AlarmResponse> done) override {
    done(Alarm(c, r));
  }
  std::vector<pb::Member> Members() override { return {}; }
  base::Status RemoveMember(const CallContext&, uint64_t) override {
    // Every id is unknown, so that the test sees this error mapped to NOT_FOUND.
    return membership::ErrIDNotFound();
  }
  base::Status UpdateMember(const CallContext&, uint64_t, std::vector<std::string>) override { return {}; }
  base::Result<uint64_t> AddMember(const CallContext&, std::vector<std::string> urls) override {
    // Recorded as the service hands them over, that is after it has checked, trimmed and sorted
    // them.
    added_urls = urls;
    return 99;
  }

  mvcc::WatchableStore& KV() override { return *kv_; }
  mvcc::backend::Backend& Backend() override { return *be_; }
  void FailImages(bool fail) { env_->fail_images = fail; }
  auth::AuthStore& AuthStore() override { return *auth_; }

  base::Result<pb::AuthEnableResponse> AuthEnable(const CallContext&, const pb::AuthEnableRequest&) override {
    UNICORV_RETURN_IF_ERROR(auth_->AuthEnable());
    return pb::AuthEnableResponse();
  }
  base::Result<pb::AuthDisableResponse> AuthDisable(const CallContext&, const pb::AuthDisableRequest&) override {
    auth_->AuthDisable();
    return pb::AuthDisableResponse();
  }
  base::Result<pb::AuthenticateResponse> Authenticate(const CallContext&, const pb::AuthenticateRequest& r) override {
    UNICORV_RETURN_IF_ERROR(auth_->CheckPassword(r.name(), r.password()));
    UNICORV_ASSIGN_OR_RETURN(auto stem, auth_->GenSimpleToken());
    // The token is issued for the index this login is about to take. The first login, with
    // applied_ at 0, gets a token of index 1; the increment below then makes 1 <= 1 true, and the
    // token can be used without waiting.
    auto resp = auth_->Authenticate(applied_ + 1, stem, r.name());
    // applied_ is atomic for Index(), yet the increment needs the lock too: without it a waiter
    // could test the old value, miss the wake-up and sleep on.
    base::MutexLock l(applied_mu_);
    applied_++;
    applied_cv_.NotifyAll();
    return resp;
  }
  base::Result<pb::AuthUserAddResponse> UserAdd(const CallContext&, const pb::AuthUserAddRequest& r) override {
    pb::AuthUserAddRequest hashed = r;
    // The store receives the hash in the password field, and CheckPassword later compares logins
    // with it. The lowest bcrypt cost keeps the many users and logins of these tests quick.
    hashed.set_password(*auth::HashPassword(r.password(), hoard::pkg::bcrypt::kMinCost));
    return auth_->UserAdd(hashed);
  }
// For operations whose name and types match the auth store's own. The caller isn't looked at, and
// the store's result goes back as it is, errors included.
#define FORWARD(Method, Req, Resp)                                                           \
  base::Result<pb::Resp> Method(const CallContext&, const pb::Req& r) override { return auth_->Method(r); }
  FORWARD(UserGet, AuthUserGetRequest, AuthUserGetResponse)
  FORWARD(UserList, AuthUserListRequest, AuthUserListResponse)
  FORWARD(UserDelete, AuthUserDeleteRequest, AuthUserDeleteResponse)
  FORWARD(UserChangePassword, AuthUserChangePasswordRequest, AuthUserChangePasswordResponse)
  FORWARD(UserGrantRole, AuthUserGrantRoleRequest, AuthUserGrantRoleResponse)
  FORWARD(UserRevokeRole, AuthUserRevokeRoleRequest, AuthUserRevokeRoleResponse)
  FORWARD(RoleAdd, AuthRoleAddRequest, AuthRoleAddResponse)
  FORWARD(RoleGet, AuthRoleGetRequest, AuthRoleGetResponse)
  FORWARD(RoleList, AuthRoleListRequest, AuthRoleListResponse)
  FORWARD(RoleDelete, AuthRoleDeleteRequest, AuthRoleDeleteResponse)
  FORWARD(RoleGrantPermission, AuthRoleGrantPermissionRequest, AuthRoleGrantPermissionResponse)
  FORWARD(RoleRevokePermission, AuthRoleRevokePermissionRequest, AuthRoleRevokePermissionResponse)
#undef FORWARD

  base::Result<auth::AuthInfo> CallerInfo(const CallContext& cc) {
    // The call's deadline and stop token go along because the token check may wait for its index.
    // When the auth store names no user, the empty AuthInfo goes on to the permission check, which
    // decides.
    UNICORV_ASSIGN_OR_RETURN(auto info, auth_->AuthInfoFromCtx(cc.token, cc.deadline, cc.cancel));
    return info.value_or(auth::AuthInfo{});
  }

  // One put left unanswered. Everything but `ended` is written by PutAsync's thread before or
  // while the hook is registered; the tests read `deadline` after WaitHeld has returned the entry.
  struct Held {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    Done<pb::PutResponse> done;
    bool ended = false;  // under held_mu
    // Optional because a stop_callback can be neither moved nor assigned: it is built in place
    // once the rest of the entry is ready.
    std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  };
  // Waits until n puts are held; answers the n-th, or null when they did
  // not come within a minute.
  std::shared_ptr<Held> WaitHeld(size_t n) {
    base::MutexLock l(held_mu);
    // Entries are not removed when their call ends, so n counts from the start of the test: after
    // one ended put, 64 more are awaited as 65.
    if (!held_cv.WaitFor(l, std::stop_token(), 60s, [&] { return held.size() >= n; })) return nullptr;
    return held[n - 1];
  }
  bool WaitEnded(const std::shared_ptr<Held>& h) {
    base::MutexLock l(held_mu);
    // False when the put was not answered within 20 s.
    return held_cv.WaitFor(l, 20s, [&] { return h->ended; });
  }
  // Waits until n calls wait for a token's index; false when they did not
  // within 20 s.
  bool WaitIndexWaits(int n) {
    base::MutexLock l(applied_mu_);
    // Compares for equality, so that 0 can be asked for as well: all waits over.
    return applied_cv_.WaitFor(l, 20s, [&] { return index_waits_ == n; });
  }
  std::atomic<bool> hold_puts{false};
  // Guards `held` and the `ended` flag of each entry; held_cv signals a change of either.
  base::Mutex held_mu;
  base::CondVar held_cv;
  std::vector<std::shared_ptr<Held>> held;

  // 0 stands for no leader.
  std::atomic<uint64_t> leader{1};
  std::atomic<bool> capable{true};
  std::atomic<bool> quota{true};
  // Requests for the KV service that reached the fake, refused ones included.
  std::atomic<int> calls{0};
  // When not OK, Range answers with it instead of reading the key space.
  base::Status range_error;
  int64_t server_rev = 0;
  std::vector<int> alarms;
  std::vector<std::string> added_urls;

  // From here to auth_ each member is built on earlier ones. The reverse order of destruction fits
  // that, apart from the auth store, which the destructor handles itself.
  std::shared_ptr<ImageFaultEnv> env_;
  std::unique_ptr<mvcc::backend::Backend> be_;
  std::unique_ptr<lease::Lessor> lessor_;
  std::unique_ptr<mvcc::WatchableStore> kv_;
  std::unique_ptr<auth::AuthStore> auth_;
  std::atomic<uint64_t> applied_{0};
  base::Mutex applied_mu_;
  base::CondVar applied_cv_;
  int index_waits_ = 0;  // under applied_mu_
};

// Gives each test a fake, a server on a free port and one plain-text channel that all the stubs
// share. Nothing carries over between tests except the process-wide metrics.
class V3ServerTest : public ::testing::Test {
 protected:
  V3ServerTest() : server_(&fake_, &clock_) {
    server_.ListenOn("127.0.0.1:0");
    EXPECT_TRUE(server_.Start().ok());
    // Port() is 0 until Start has opened the listener, so the channel can be made only now.
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_.Port()),
                                   grpc::InsecureChannelCredentials());
    kv_ = pb::KV::NewStub(channel_);
    watch_ = pb::Watch::NewStub(channel_);
    lease_ = pb::Lease::NewStub(channel_);
    auth_ = pb::Auth::NewStub(channel_);
    maint_ = pb::Maintenance::NewStub(channel_);
    cluster_ = pb::Cluster::NewStub(channel_);
  }

  // A ClientContext serves one call, so each call takes a fresh one. In a unary call the temporary
  // lives until the statement ends, which is long enough; a stream needs a named context that
  // outlives it. The 20 s deadline turns a hang into a failed test.
  std::unique_ptr<grpc::ClientContext> Ctx(std::string token = "", bool want_leader = false) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + 20s);
    // An empty token sends no metadata at all, which makes the caller anonymous.
    if (!token.empty()) c->AddMetadata("token", token);
    if (want_leader) c->AddMetadata("hasleader", "true");
    return c;
  }

  // Adds root (with the root role) and enables authentication; answers
  // root's token.
  std::string EnableAuth() {
    // The user comes before the grant, and both before AuthEnable; the login goes last because its
    // token is what the caller needs.
    AddUser("root", "rootpw");
    pb::AuthUserGrantRoleRequest g;
    g.set_user("root");
    g.set_role("root");
    pb::AuthUserGrantRoleResponse gr;
    EXPECT_TRUE(auth_->UserGrantRole(Ctx().get(), g, &gr).ok());
    pb::AuthEnableResponse er;
    EXPECT_TRUE(auth_->AuthEnable(Ctx().get(), {}, &er).ok());
    return Login("root", "rootpw");
  }
  void AddUser(const std::string& name, const std::string& pw) {
    pb::AuthUserAddRequest r;
    r.set_name(name);
    r.set_password(pw);
    pb::AuthUserAddResponse resp;
    EXPECT_TRUE(auth_->UserAdd(Ctx().get(), r, &resp).ok());
  }
  std::string Login(const std::string& name, const std::string& pw) {
    pb::AuthenticateRequest r;
    r.set_name(name);
    r.set_password(pw);
    pb::AuthenticateResponse resp;
    auto st = auth_->Authenticate(Ctx().get(), r, &resp);
    // A failed login doesn't stop the test: it carries on with an empty token, and the later calls
    // fail as anonymous ones.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.token();
  }
  // A user holding one role with one permission.
  void AddUserWithPerm(const std::string& name, authpb::Permission::Type t, const std::string& key,
                       const std::string& end) {
    // These calls carry no token even when authentication is already on: the fake passes them to
    // the auth store without asking who calls. An ASSERT in here leaves the helper, not the test.
    AddUser(name, "pw");
    pb::AuthRoleAddRequest ra;
    ra.set_name(name + "-role");
    pb::AuthRoleAddResponse rar;
    ASSERT_TRUE(auth_->RoleAdd(Ctx().get(), ra, &rar).ok());
    pb::AuthRoleGrantPermissionRequest gp;
    gp.set_name(ra.name());
    gp.mutable_perm()->set_permtype(t);
    // The permission covers keys from `key` up to but without `end`: "a" to "c" lets the user read
    // "b", and "a" to "b" leaves out "secret".
    gp.mutable_perm()->set_key(key);
    gp.mutable_perm()->set_range_end(end);
    pb::AuthRoleGrantPermissionResponse gpr;
    ASSERT_TRUE(auth_->RoleGrantPermission(Ctx().get(), gp, &gpr).ok());
    pb::AuthUserGrantRoleRequest g;
    g.set_user(name);
    g.set_role(ra.name());
    pb::AuthUserGrantRoleResponse gr;
    ASSERT_TRUE(auth_->UserGrantRole(Ctx().get(), g, &gr).ok());
  }

  // Declared before server_ and so destroyed after it: the server needs both the fake and the
  // clock to outlive it.
  FakeServer fake_;
  base::clock::FakeClock clock_;  // the watch progress ticks
  Server server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::KV::Stub> kv_;
  std::unique_ptr<pb::Watch::Stub> watch_;
  std::unique_ptr<pb::Lease::Stub> lease_;
  std::unique_ptr<pb::Auth::Stub> auth_;
  std::unique_ptr<pb::Maintenance::Stub> maint_;
  std::unique_ptr<pb::Cluster::Stub> cluster_;
};

TEST_F(V3ServerTest, KVChecksComeBeforeTheServer) {
  pb::RangeRequest rr;
  pb::RangeResponse rresp;
  auto st = kv_->Range(Ctx().get(), rr, &rresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "hoardserver: key is not provided");
  pb::TxnRequest txn;
  // Two puts of one key in the same branch are a duplicate, which the service finds without asking
  // the server.
  txn.add_success()->mutable_request_put()->set_key("a");
  txn.add_success()->mutable_request_put()->set_key("a");
  pb::TxnResponse tresp;
  EXPECT_EQ(kv_->Txn(Ctx().get(), txn, &tresp).error_message(), "hoardserver: duplicate key given in txn request");
  // Neither refused request reached the fake. The compaction below brings the count to 1, which
  // shows that the counter works.
  EXPECT_EQ(fake_.calls.load(), 0);
  pb::CompactionResponse cresp;
  EXPECT_TRUE(kv_->Compact(Ctx().get(), {}, &cresp).ok()) << "revision 0 reaches the server";
  EXPECT_EQ(fake_.calls.load(), 1);
}

TEST_F(V3ServerTest, HeadersAreFilledAndServerErrorsMapped) {
  // Written straight into the key space, past gRPC, so that the store has a revision of its own to
  // report.
  fake_.KV().Put("k", "v", 0);
  fake_.KV().Put("k", "v2", 0);
  pb::PutRequest put;
  put.set_key("p");
  pb::PutResponse presp;
  ASSERT_TRUE(kv_->Put(Ctx().get(), put, &presp).ok());
  EXPECT_EQ(presp.header().cluster_id(), 0x1000u);
  EXPECT_EQ(presp.header().member_id(), 0x2000u);
  EXPECT_EQ(presp.header().raft_term(), 7u);
  EXPECT_EQ(presp.header().revision(), fake_.KV().Rev());

  // Three puts have moved the store on by now, so a 2 in the answer can come from the scripted
  // header alone.
  fake_.server_rev = 2;
  pb::RangeRequest rr;
  rr.set_key("k");
  pb::RangeResponse rresp;
  ASSERT_TRUE(kv_->Range(Ctx().get(), rr, &rresp).ok());
  EXPECT_EQ(rresp.header().revision(), 2) << "a revision set by the server stays";

  // The store's own error has to arrive with a fitting gRPC code and the "hoardserver: " prefix
  // that clients match on.
  fake_.range_error = mvcc::ErrCompacted();
  auto st = kv_->Range(Ctx().get(), rr, &rresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(st.error_message(), "hoardserver: mvcc: required revision has been compacted");
}

TEST_F(V3ServerTest, FullQuotaRaisesAlarmAndRefusesWrites) {
  fake_.quota = false;
  pb::PutRequest put;  // empty key: the quota test comes first
  pb::PutResponse presp;
  auto st = kv_->Put(Ctx().get(), put, &presp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "hoardserver: mvcc: database space exceeded");
  EXPECT_EQ(fake_.alarms, std::vector<int>{pb::AlarmRequest::ACTIVATE});
  pb::LeaseGrantRequest lg;
  lg.set_id(5);
  // A lease takes space as well, so granting one is refused and raises the alarm like a put.
  lg.set_ttl(10);
  pb::LeaseGrantResponse lgr;
  EXPECT_EQ(lease_->LeaseGrant(Ctx().get(), lg, &lgr).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  pb::TxnRequest txn;  // too many operations: the quota test still comes first
  // The <= adds one comparison more than the limit allows.
  for (int i = 0; i <= kMaxOpsPerTxn; i++) txn.add_compare()->set_key("k");
  pb::TxnResponse tresp;
  st = kv_->Txn(Ctx().get(), txn, &tresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "hoardserver: mvcc: database space exceeded");
  // One each for the put, the lease grant and the transaction.
  EXPECT_EQ(fake_.alarms.size(), 3u) << "each refused write raises the alarm";
  // Reads and deletes go on at full quota, so that a full store can still be looked through and
  // emptied.
  pb::RangeRequest rr;
  rr.set_key("k");
  pb::RangeResponse rresp;
  EXPECT_TRUE(kv_->Range(Ctx().get(), rr, &rresp).ok());
  pb::DeleteRangeRequest dr;
  dr.set_key("k");
  pb::DeleteRangeResponse dresp;
  EXPECT_TRUE(kv_->DeleteRange(Ctx().get(), dr, &dresp).ok());
}

// A call waiting in the server holds no thread: the client's deadline
// reaches the server with the request, the end of the call frees the
// server's wait, and stopping the server ends the calls still waiting.
TEST_F(V3ServerTest, AWaitingCallEndsWithTheCallOrTheServer) {
  fake_.hold_puts = true;
  pb::PutRequest put;
  put.set_key("k");
  pb::PutResponse presp;
  grpc::ClientContext short_ctx;
  auto before = std::chrono::steady_clock::now();
  // Long enough for the request to reach the server on a busy machine.
  short_ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  EXPECT_EQ(kv_->Put(&short_ctx, put, &presp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client has already given up; the entry stays in the list and shows that the put had
  // arrived.
  auto first = fake_.WaitHeld(1);
  ASSERT_NE(first, nullptr) << "the put never reached the server";
  ASSERT_TRUE(first->deadline.has_value());
  // The client set its deadline on the wall clock, the fake sees it on the steady clock. Two
  // seconds after `before` falls inside the bounds with room for delays, while a deadline lost on
  // the way or replaced by 20 s would not.
  EXPECT_GT(*first->deadline, before);
  EXPECT_LT(*first->deadline, before + 10s);
  EXPECT_TRUE(fake_.WaitEnded(first)) << "the server's wait ends with the call";

  // Many calls wait at once; stopping the server ends them all.
  constexpr int kWaiting = 64;
  std::vector<std::jthread> clients;
  std::atomic<int> ended{0};
  for (int i = 0; i < kWaiting; ++i) {
    // Each call has a 20 s deadline, but the wait below ensures that all of them are held in the
    // server when Stop is called.
    clients.emplace_back([&] {
      pb::PutResponse r;
      auto st = kv_->Put(Ctx().get(), put, &r);
      if (!st.ok()) ended++;
    });
  }
  ASSERT_NE(fake_.WaitHeld(1 + kWaiting), nullptr);
  (void)server_.Stop();
  // Clearing the vector joins the threads, so `ended` has its final value on the next line.
  clients.clear();
  EXPECT_EQ(ended.load(), kWaiting);
  // Entry 0 is the put that timed out above; entries 1 to 64 are the ones that Stop had to end.
  for (int i = 1; i <= kWaiting; ++i) EXPECT_TRUE(fake_.WaitEnded(fake_.held[i]));
}

// Nothing looks for ended calls while none runs: each call served on a
// thread of its own that comes after none, ended by its client's cancel or
// its deadline, still frees the server's wait (a token of an index not
// applied here, which waits as long as the call).
TEST_F(V3ServerTest, ACallAfterNoneStillEndsWithItsClient) {
  // Cancel and deadline take turns, twice each, and every round starts after the previous call has
  // left the server.
  for (int i = 0; i < 4; ++i) {
    const bool by_cancel = i % 2 == 0;
    SCOPED_TRACE(by_cancel ? "cancelled" : "deadline");
    // No login has happened, so applied_ is 0 and index 999 is out of reach: the token check waits
    // until the call ends.
    auto ctx = Ctx("abcdefghijklmnop.999");
    // Long enough for the request to reach the server on a busy machine.
    if (!by_cancel) ctx->set_deadline(std::chrono::system_clock::now() + 2s);
    // Declared after ctx, so the thread is joined before the context it uses is destroyed.
    std::jthread client([&] {
      pb::StatusResponse r;
      EXPECT_EQ(maint_->Status(ctx.get(), {}, &r).error_code(),
                by_cancel ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED);
    });
    // Cancelling before this point could end the call on the client's side without the server ever
    // having waited.
    ASSERT_TRUE(fake_.WaitIndexWaits(1)) << "the call never waited in the server";
    if (by_cancel) ctx->TryCancel();
    EXPECT_TRUE(fake_.WaitIndexWaits(0)) << "the server's wait outlived the call";
  }
}

TEST_F(V3ServerTest, CapabilityAndLeaderRequirement) {
  pb::RangeRequest rr;
  rr.set_key("k");
  pb::RangeResponse resp;
  fake_.leader = 0;
  auto st = kv_->Range(Ctx("", true).get(), rr, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "hoardserver: no leader");
  auto c = Ctx();
  // The metadata is present but doesn't ask for a leader, so the call is served like one without
  // it.
  c->AddMetadata("hasleader", "false");
  EXPECT_TRUE(kv_->Range(c.get(), rr, &resp).ok());
  EXPECT_TRUE(kv_->Range(Ctx().get(), rr, &resp).ok());
  fake_.capable = false;
  // There is still no leader, but this call didn't ask for one, so the refusal comes from the
  // capability check.
  st = kv_->Range(Ctx().get(), rr, &resp);
  EXPECT_EQ(st.error_message(), "hoardserver: not capable");
  auto wctx = Ctx();
  auto w = watch_->Watch(wctx.get());
  pb::WatchResponse wr;
  // Opening a refused stream reports nothing by itself: the first Read fails, and the reason comes
  // with Finish.
  EXPECT_FALSE(w->Read(&wr));
  EXPECT_EQ(w->Finish().error_message(), "hoardserver: not capable");
}

TEST_F(V3ServerTest, AuthServiceErrorsAndAdminChecks) {
  AddUser("alice", "pw");
  pb::AuthUserAddRequest dup;
  dup.set_name("alice");
  pb::AuthUserAddResponse resp;
  auto st = auth_->UserAdd(Ctx().get(), dup, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "hoardserver: user name already exists");

  std::string root = EnableAuth();
  std::string alice = Login("alice", "pw");
  pb::StatusResponse sresp;
  st = maint_->Status(Ctx().get(), {}, &sresp);
  // This error has no mapping of its own, so it arrives as UNKNOWN with the auth store's text and
  // without the "hoardserver: " prefix.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "auth: user name is empty");
  st = maint_->Status(Ctx(alice).get(), {}, &sresp);
  EXPECT_EQ(st.error_message(), "auth: permission denied");
  pb::HashResponse hresp;
  EXPECT_EQ(maint_->Hash(Ctx("bad.token").get(), {}, &hresp).error_message(), "auth: invalid auth token");
  // A well-formed token of an index not applied here waits as long as the call.
  auto short_ctx = Ctx("abcdefghijklmnop.999");
  // A short deadline will do here, since the result is the same whether or not the request reached
  // the server in time.
  short_ctx->set_deadline(std::chrono::system_clock::now() + 100ms);
  EXPECT_EQ(maint_->Status(short_ctx.get(), {}, &sresp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(maint_->Status(Ctx(root).get(), {}, &sresp).ok());
  EXPECT_EQ(sresp.version(), "3.1.5");
  EXPECT_EQ(sresp.header().revision(), fake_.KV().Rev());

  // Sent with its default action, which the service takes as a request for the list.
  pb::AlarmRequest activate;
  pb::AlarmResponse aresp;
  EXPECT_TRUE(maint_->Alarm(Ctx().get(), activate, &aresp).ok()) << "alarm listing needs no administrator";
  // Clearing alarms and compacting touch everyone: root only.
  pb::AlarmRequest deactivate;
  deactivate.set_action(pb::AlarmRequest::DEACTIVATE);
  EXPECT_EQ(maint_->Alarm(Ctx(alice).get(), deactivate, &aresp).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(maint_->Alarm(Ctx(root).get(), deactivate, &aresp).ok());
  pb::CompactionResponse cresp;
  EXPECT_EQ(kv_->Compact(Ctx(alice).get(), {}, &cresp).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(kv_->Compact(Ctx(root).get(), {}, &cresp).ok());
}

TEST_F(V3ServerTest, LeaseKeepAliveAndRevokePermission) {
  pb::LeaseGrantRequest lg;
  lg.set_id(5);
  lg.set_ttl(100);
  pb::LeaseGrantResponse lgr;
  ASSERT_TRUE(lease_->LeaseGrant(Ctx().get(), lg, &lgr).ok());

  // Named, because the stream uses the context until Finish.
  auto ctx = Ctx();
  auto ka = lease_->LeaseKeepAlive(ctx.get());
  pb::LeaseKeepAliveRequest req;
  pb::LeaseKeepAliveResponse resp;
  req.set_id(77);  // unknown: TTL 0 and the stream goes on
  ASSERT_TRUE(ka->Write(req));
  ASSERT_TRUE(ka->Read(&resp));
  EXPECT_EQ(resp.id(), 77);
  EXPECT_EQ(resp.ttl(), 0);
  // The fake's renewal writes a key, so a header filled after it would show a later revision than
  // this one.
  int64_t before = fake_.KV().Rev();
  req.set_id(5);
  ASSERT_TRUE(ka->Write(req));
  ASSERT_TRUE(ka->Read(&resp));
  EXPECT_EQ(resp.ttl(), 42);
  EXPECT_EQ(resp.header().revision(), before) << "the header is filled before the renewal";
  // A half-close ends a keep-alive stream normally, with OK.
  ka->WritesDone();
  EXPECT_TRUE(ka->Finish().ok());

  pb::LeaseRevokeRequest rv;
  // Never granted, so the lessor's error comes back mapped.
  rv.set_id(6);
  pb::LeaseRevokeResponse rvr;
  auto st = lease_->LeaseRevoke(Ctx().get(), rv, &rvr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "hoardserver: requested lease not found");

  // A user who may not write the attached key may not revoke the lease.
  fake_.KV().Put("secret", "v", 5);
  std::string root = EnableAuth();
  AddUserWithPerm("w", authpb::Permission::WRITE, "a", "b");
  std::string w = Login("w", "pw");
  rv.set_id(5);
  st = lease_->LeaseRevoke(Ctx(w).get(), rv, &rvr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(lease_->LeaseRevoke(Ctx(root).get(), rv, &rvr).ok());
}

TEST_F(V3ServerTest, ClusterServiceChecksPeerURLs) {
  pb::MemberAddRequest add;
  pb::MemberAddResponse aresp;
  // In order: no port, a path, a scheme that isn't accepted, no scheme, a colon too many, an empty
  // string and a blank.
  for (const char* bad : {"http://host", "http://host:2380/path", "ftp://host:1", "host:2380", "http://a:b:2380", "", " "}) {
    add.clear_peerurls();
    add.add_peerurls(bad);
    auto st = cluster_->MemberAdd(Ctx().get(), add, &aresp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad;
    EXPECT_EQ(st.error_message(), "hoardserver: given member URLs are invalid");
  }
  add.clear_peerurls();
  add.add_peerurls(" http://b:2 ");
  add.add_peerurls("http://a:1");
  ASSERT_TRUE(cluster_->MemberAdd(Ctx().get(), add, &aresp).ok());
  EXPECT_EQ(fake_.added_urls, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_EQ(aresp.member().id(), 99u);
  // Cluster answers carry no key space revision.
  EXPECT_EQ(aresp.header().revision(), 0);
  pb::MemberRemoveRequest rm;
  pb::MemberRemoveResponse rmr;
  auto st = cluster_->MemberRemove(Ctx().get(), rm, &rmr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "hoardserver: member not found");
}

TEST_F(V3ServerTest, SnapshotStreamsPiecesAndDigest) {
  // 200,000 bytes of values alone, so the image needs several pieces of 32,768 bytes.
  for (int i = 0; i < 2000; i++) fake_.KV().Put("key" + std::to_string(i), std::string(100, 'v'), 0);
  // Nothing is written after this, so the image streamed below has the same size.
  int64_t size = fake_.Backend().TakeSnapshot()->Size();
  auto ctx = Ctx();
  auto rd = maint_->Snapshot(ctx.get(), {});
  pb::SnapshotResponse resp;
  std::string image;
  std::vector<uint64_t> remaining;
  while (rd->Read(&resp)) {
    remaining.push_back(resp.remaining_bytes());
    // The image comes first, in pieces of at most 32 KiB. Once `size` bytes are in, the next
    // message holds the SHA-256 of the whole image and nothing else.
    if (static_cast<int64_t>(image.size()) < size) {
      EXPECT_LE(resp.blob().size(), 32768u);
      image += resp.blob();
    } else {
      unsigned char d[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(image.data()), image.size(), d);
      EXPECT_EQ(resp.blob(), std::string(reinterpret_cast<char*>(d), sizeof d));
    }
  }
  ASSERT_TRUE(rd->Finish().ok());
  EXPECT_EQ(static_cast<int64_t>(image.size()), size);
  // Pieces rounded up, plus one message for the digest. An image of 100,000 bytes gives 132,767 /
  // 32,768 = 4 pieces and so 5 messages.
  ASSERT_EQ(remaining.size(), static_cast<size_t>((size + 32767) / 32768 + 1));
  // What is left after the first piece: 67,232 for 100,000 bytes. The min covers an image smaller
  // than one piece.
  EXPECT_EQ(remaining[0], static_cast<uint64_t>(size - std::min<int64_t>(size, 32768)));
  // The last entry belongs to the digest, so the one before it is the last piece of the image,
  // after which nothing remains.
  EXPECT_EQ(remaining[remaining.size() - 2], 0u);
}

// A database image that cannot be read ends the stream with the reader's
// own error after what was read, never with empty pieces or a digest.
TEST_F(V3ServerTest, SnapshotEndsWithTheImagesReadError) {
  // 50,000 bytes of values, well past the 1000 bytes after which the image fails.
  for (int i = 0; i < 500; i++) fake_.KV().Put("key" + std::to_string(i), std::string(100, 'v'), 0);
  fake_.FailImages(true);
  auto ctx = Ctx();
  auto rd = maint_->Snapshot(ctx.get(), {});
  pb::SnapshotResponse resp;
  std::string image;
  while (rd->Read(&resp)) {
    EXPECT_FALSE(resp.blob().empty());
    image += resp.blob();
  }
  auto st = rd->Finish();
  // The reader's status arrives as UNKNOWN, with its text unchanged.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "cannot read database page 7");
  // Everything read before the fault has been delivered, although it fills no whole piece.
  EXPECT_EQ(image.size(), ImageFaultEnv::kBytesBeforeFault);
  fake_.FailImages(false);
}

// Helpers that drive a watch stream step by step: send a request, then take the next message.
// Tests show that something gets no answer by checking that the following message belongs to
// something else.
class WatchTest : public V3ServerTest {
 protected:
  using Stream = grpc::ClientReaderWriter<pb::WatchRequest, pb::WatchResponse>;
  std::unique_ptr<Stream> Open(grpc::ClientContext* c) { return watch_->Watch(c); }
  static void Create(Stream* s, std::string key, std::optional<std::string> end, bool prev_kv = false,
                     std::vector<pb::WatchCreateRequest::FilterType> filters = {}) {
    pb::WatchRequest r;
    r.mutable_create_request()->set_key(std::move(key));
    // No value leaves range_end unset and watches the single key; an empty string is a different
    // request, covered by EmptyKeyAndOpenRangeEnds.
    if (end) r.mutable_create_request()->set_range_end(*end);
    r.mutable_create_request()->set_prev_kv(prev_kv);
    for (auto f : filters) r.mutable_create_request()->add_filters(f);
    ASSERT_TRUE(s->Write(r));
  }
  static void CancelWatch(Stream* s, int64_t id) {
    pb::WatchRequest r;
    r.mutable_cancel_request()->set_watch_id(id);
    ASSERT_TRUE(s->Write(r));
  }
  static pb::WatchResponse Next(Stream* s) {
    pb::WatchResponse r;
    // Blocks until a message comes or the stream ends, at the latest at the context's deadline. A
    // failed read returns an empty response, which the caller's own checks then reject.
    EXPECT_TRUE(s->Read(&r));
    return r;
  }
};

TEST_F(WatchTest, CreatesRelaysAndCancels) {
  fake_.KV().Put("a", "0", 0);
  auto ctx = Ctx();
  auto s = Open(ctx.get());
  Create(s.get(), "b", std::string("a"));  // bad range
  auto r = Next(s.get());
  // A refused creation is answered by one message that is both created and canceled, with id -1,
  // and the stream stays open.
  EXPECT_TRUE(r.created());
  EXPECT_TRUE(r.canceled());
  EXPECT_EQ(r.watch_id(), -1);

  int64_t rev = fake_.KV().Rev();
  Create(s.get(), "a", std::string(1, '\0'), true);  // "a" and after
  r = Next(s.get());
  EXPECT_TRUE(r.created());
  EXPECT_FALSE(r.canceled());
  EXPECT_EQ(r.header().revision(), rev);
  int64_t all = r.watch_id();
  // Both kinds of event are filtered out, so this watch stays silent although it exists.
  Create(s.get(), "z", std::nullopt, false, {pb::WatchCreateRequest::NOPUT, pb::WatchCreateRequest::NODELETE});
  int64_t none = Next(s.get()).watch_id();

  CancelWatch(s.get(), 1234);  // unknown: no answer
  fake_.KV().Put("a", "1", 0);
  fake_.KV().Put("z", "1", 0);
  // This message being the event for "a" also shows that the cancel of the unknown id went
  // unanswered.
  r = Next(s.get());
  EXPECT_EQ(r.watch_id(), all);
  ASSERT_EQ(r.events_size(), 1);
  EXPECT_EQ(r.events(0).kv().value(), "1");
  // The value written before the watch was created, sent because the watch asked for prev_kv.
  EXPECT_EQ(r.events(0).prev_kv().value(), "0");
  r = Next(s.get());
  EXPECT_EQ(r.watch_id(), all);
  EXPECT_EQ(r.events(0).kv().key(), "z");

  CancelWatch(s.get(), all);
  r = Next(s.get());
  EXPECT_TRUE(r.canceled());
  EXPECT_EQ(r.watch_id(), all);
  // Were it answered, that message would come ahead of the one for `none` and fail the check
  // below.
  CancelWatch(s.get(), all);  // second time: no answer
  CancelWatch(s.get(), none);
  r = Next(s.get());
  EXPECT_EQ(r.watch_id(), none) << "the filtered watch never got an event";
  EXPECT_TRUE(r.canceled());

  // A client that stops sending keeps receiving.
  Create(s.get(), "q", std::nullopt);
  int64_t q = Next(s.get()).watch_id();
  s->WritesDone();
  fake_.KV().Put("q", "1", 0);
  r = Next(s.get());
  EXPECT_EQ(r.watch_id(), q);
  // The half-close left the server's call running, so the client has to cancel to end it.
  ctx->TryCancel();
}

TEST_F(WatchTest, ACancelledStreamEndsWhetherOrNotItsClientHalfClosed) {
  // Until a half-close the server learns of the end from its pending read;
  // after one, only by asking gRPC.
  for (bool half_closed : {false, true}) {
    SCOPED_TRACE(half_closed ? "half-closed" : "reading");
    // The gauge counts the streams of the whole process, so the test works with the difference.
    const double before = mvcc::Metrics().watch_streams.Value();
    auto ctx = Ctx();
    auto s = Open(ctx.get());
    Create(s.get(), "c", std::nullopt);
    // The creation answer proves that the server's call is running before the gauge is read.
    Next(s.get());
    EXPECT_EQ(mvcc::Metrics().watch_streams.Value() - before, 1);
    if (half_closed) s->WritesDone();
    ctx->TryCancel();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (mvcc::Metrics().watch_streams.Value() > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);  // polls the gauge; the condition is what ends the wait
    }
    EXPECT_EQ(mvcc::Metrics().watch_streams.Value(), before) << "the server's call outlived its client";
    (void)s->Finish();
  }
}

TEST_F(WatchTest, HistoryFromStartRevisionFollowsCreation) {
  fake_.KV().Put("h", "1", 0);
  // The revision of the first put, so that the watch starts in the past and has both puts to catch
  // up on.
  int64_t first = fake_.KV().Rev();
  fake_.KV().Put("h", "2", 0);
  auto ctx = Ctx();
  auto s = Open(ctx.get());
  pb::WatchRequest r;
  r.mutable_create_request()->set_key("h");
  r.mutable_create_request()->set_start_revision(first);
  ASSERT_TRUE(s->Write(r));
  fake_.KV().SyncWatchersForTest();
  auto created = Next(s.get());
  EXPECT_TRUE(created.created());
  int n = 0;
  // Counts events, not messages: the two may arrive together or one by one.
  while (n < 2) {
    auto ev = Next(s.get());
    EXPECT_EQ(ev.watch_id(), created.watch_id());
    n += ev.events_size();
  }
  EXPECT_EQ(n, 2);
  ctx->TryCancel();
}

TEST_F(WatchTest, AuthNeedsValidTokenAndReadPermission) {
  std::string root = EnableAuth();
  AddUserWithPerm("r", authpb::Permission::READ, "a", "c");
  std::string token = Login("r", "pw");

  // A token that fails its check ends the whole stream, unlike the missing token below, which
  // costs the caller only the watch.
  auto bad_ctx = Ctx("nonsense.1");
  auto bad = Open(bad_ctx.get());
  pb::WatchResponse wr;
  EXPECT_FALSE(bad->Read(&wr));
  EXPECT_EQ(bad->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);

  auto anon_ctx = Ctx();
  auto anon = Open(anon_ctx.get());
  Create(anon.get(), "b", std::nullopt);
  EXPECT_EQ(Next(anon.get()).watch_id(), -1) << "no user, no watch";
  anon_ctx->TryCancel();

  auto ctx = Ctx(token);
  auto s = Open(ctx.get());
  // Outside the range the user may read: the watch is refused, and the same stream then takes a
  // permitted one.
  Create(s.get(), "x", std::nullopt);
  auto r = Next(s.get());
  EXPECT_TRUE(r.canceled());
  EXPECT_EQ(r.watch_id(), -1);
  Create(s.get(), "a", std::string("c"));
  r = Next(s.get());
  EXPECT_FALSE(r.canceled());
  fake_.KV().Put("b", "1", 0);
  r = Next(s.get());
  EXPECT_EQ(r.events(0).kv().key(), "b");
  ctx->TryCancel();
}

TEST_F(WatchTest, LeaderRequiringStreamEndsWhenLeaderIsLost) {
  auto plain_ctx = Ctx();
  auto plain = Open(plain_ctx.get());
  // The two streams differ only in asking for a leader, so the difference in their fate comes from
  // that alone.
  auto ctx = Ctx("", true);
  auto s = Open(ctx.get());
  Create(s.get(), "k", std::nullopt);
  Next(s.get());
  Create(plain.get(), "k", std::nullopt);
  Next(plain.get());
  // Both watches are confirmed by now, so neither stream can be refused at its opening instead.
  fake_.leader = 0;
  pb::WatchResponse r;
  // Reads until the server ends the stream. Were it left running, the client's 20 s deadline would
  // end it with a different code.
  while (s->Read(&r)) {
  }
  // Ended with the answer a client's watch stops on.
  grpc::Status end = s->Finish();
  EXPECT_EQ(end.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(end.error_message(), "hoardserver: no leader");
  // The other stream still runs.
  fake_.KV().Put("k", "v", 0);
  EXPECT_EQ(Next(plain.get()).events_size(), 1);
  plain_ctx->TryCancel();
}

TEST_F(WatchTest, ProgressReportsOnlyWhenIdle) {
  auto ctx = Ctx();
  auto s = Open(ctx.get());
  pb::WatchRequest req;
  req.mutable_create_request()->set_key("p");
  req.mutable_create_request()->set_progress_notify(true);
  ASSERT_TRUE(s->Write(req));
  int64_t id = Next(s.get()).watch_id();
  // The ticker has to be waiting on the fake clock before time moves; a step taken earlier would
  // pass it by.
  clock_.BlockUntilWaiters(1);
  clock_.Step(kDefaultProgressReportInterval);
  auto r = Next(s.get());
  EXPECT_EQ(r.watch_id(), id);
  EXPECT_EQ(r.events_size(), 0);
  EXPECT_EQ(r.header().revision(), fake_.KV().Rev());

  // An event since the last tick: that tick reports nothing, the one after
  // does. Were the first to report too, the put below would be answered by
  // the second report instead of its event.
  fake_.KV().Put("p", "1", 0);
  EXPECT_EQ(Next(s.get()).events_size(), 1);
  clock_.BlockUntilWaiters(1);
  clock_.Step(kDefaultProgressReportInterval);
  clock_.BlockUntilWaiters(1);
  clock_.Step(kDefaultProgressReportInterval);
  r = Next(s.get());
  EXPECT_EQ(r.watch_id(), id);
  EXPECT_EQ(r.events_size(), 0);
  // With the ticker back at the clock, the last tick is over and the put can't overtake it.
  clock_.BlockUntilWaiters(1);
  fake_.KV().Put("p", "2", 0);
  r = Next(s.get());
  ASSERT_EQ(r.events_size(), 1) << "a tick right after an event sent a report";
  EXPECT_EQ(r.events(0).kv().value(), "2");
  ctx->TryCancel();
}

TEST_F(WatchTest, EmptyKeyAndOpenRangeEnds) {
  auto ctx = Ctx();
  auto s = Open(ctx.get());
  Create(s.get(), "", std::string(1, '\0'));  // every key
  int64_t all = Next(s.get()).watch_id();
  Create(s.get(), "m", std::string());  // sent with length 0: "m" and after
  int64_t from_m = Next(s.get()).watch_id();
  Create(s.get(), "m", std::nullopt);  // "m" alone
  int64_t only_m = Next(s.get()).watch_id();
  ASSERT_NE(all, -1);
  ASSERT_NE(from_m, -1);
  ASSERT_NE(only_m, -1);
  // Answers come revision by revision, so a wrong match for "a" shows up
  // among the first six events.
  for (const char* k : {"a", "m", "n"}) fake_.KV().Put(k, "v", 0);
  std::map<int64_t, std::vector<std::string>> got;
  // Six events in all: three for every key, two for "m" and after, one for "m" alone. Grouping by
  // watch id leaves the order of the watches open.
  for (int n = 0; n < 6;) {
    auto r = Next(s.get());
    for (const auto& ev : r.events()) got[r.watch_id()].push_back(ev.kv().key());
    n += r.events_size();
  }
  EXPECT_EQ(got[all], (std::vector<std::string>{"a", "m", "n"}));
  EXPECT_EQ(got[from_m], (std::vector<std::string>{"m", "n"}));
  EXPECT_EQ(got[only_m], (std::vector<std::string>{"m"}));
  ctx->TryCancel();
}

// Call counters and byte counters are process-wide: the tests compare with
// readings taken at their start.
double Calls(base::metrics::CounterVec& v, std::vector<std::string> labels) {
  return v.WithLabelValues(labels)->Value();
}

TEST_F(V3ServerTest, UnaryCallsAreCountedByMethodAndCode) {
  GrpcMetrics& m = Metrics();
  // The order matters: the checks below use these positions, with sent bytes at 6 and received
  // bytes at 7.
  auto read = [&] {
    return std::vector<double>{Calls(m.started, {"unary", "hoardserverpb.KV", "Put"}),
                               Calls(m.handled, {"unary", "hoardserverpb.KV", "Put", "OK"}),
                               Calls(m.handled, {"unary", "hoardserverpb.KV", "Range", "InvalidArgument"}),
                               Calls(m.msg_received, {"unary", "hoardserverpb.KV", "Range"}),
                               Calls(m.msg_sent, {"unary", "hoardserverpb.KV", "Range"}),
                               Calls(m.msg_sent, {"unary", "hoardserverpb.KV", "Put"}),
                               m.sent_bytes.Value(),
                               m.received_bytes.Value()};
  };
  std::vector<double> r0 = read();

  pb::PutRequest put;
  put.set_key("k");
  put.set_value("a value");
  pb::PutResponse put_resp;
  ASSERT_TRUE(kv_->Put(Ctx().get(), put, &put_resp).ok());
  ASSERT_TRUE(kv_->Put(Ctx().get(), put, &put_resp).ok());
  pb::RangeRequest bad;  // no key: refused, no response message
  pb::RangeResponse range_resp;
  ASSERT_EQ(kv_->Range(Ctx().get(), bad, &range_resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // Read as soon as the last answer is in, so the server must have counted a call by the time its
  // client has the status.
  std::vector<double> r = read();
  EXPECT_EQ(r[0] - r0[0], 2);  // started
  EXPECT_EQ(r[1] - r0[1], 2);  // handled OK
  EXPECT_EQ(r[2] - r0[2], 1);  // handled InvalidArgument
  EXPECT_EQ(r[3] - r0[3], 1);  // the refused request was received
  EXPECT_EQ(r[4] - r0[4], 0);  // and answered without a message
  EXPECT_EQ(r[5] - r0[5], 2);
  // Bytes are the encoded messages: two put requests in, two responses out.
  EXPECT_EQ(r[7] - r0[7], 2.0 * put.ByteSizeLong() + bad.ByteSizeLong());
  // put_resp holds the second answer. Doubling its size works because the two differ only in a
  // small revision, which encodes to the same length.
  EXPECT_EQ(r[6] - r0[6], 2.0 * put_resp.ByteSizeLong());

  // A call the capability or leader check refuses never reaches the counting.
  double range_started = Calls(m.started, {"unary", "hoardserverpb.KV", "Range"});
  double refused = Calls(m.handled, {"unary", "hoardserverpb.KV", "Range", "Unavailable"});
  double in = m.received_bytes.Value();
  pb::RangeRequest rr;
  rr.set_key("k");
  fake_.leader = 0;
  EXPECT_EQ(kv_->Range(Ctx("", true).get(), rr, &range_resp).error_message(), "hoardserver: no leader");
  // Restored so that the second refusal has the missing capability as its only cause.
  fake_.leader = 1;
  fake_.capable = false;
  EXPECT_EQ(kv_->Range(Ctx().get(), rr, &range_resp).error_message(), "hoardserver: not capable");
  EXPECT_EQ(Calls(m.started, {"unary", "hoardserverpb.KV", "Range"}), range_started);
  EXPECT_EQ(Calls(m.handled, {"unary", "hoardserverpb.KV", "Range", "Unavailable"}), refused);
  EXPECT_EQ(m.received_bytes.Value(), in);

  // The handled line ends in a space where the value starts, so it matches whatever count the
  // process has reached.
  std::string text = base::metrics::DefaultRegistry().TextExposition();
  for (const char* want : {
           "# HELP hoard_network_client_grpc_sent_bytes_total The total number of bytes sent to grpc clients.\n",
           "# HELP hoard_network_client_grpc_received_bytes_total The total number of bytes received from grpc "
           "clients.\n",
           "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"Put\",grpc_service=\"hoardserverpb.KV\","
           "grpc_type=\"unary\"} ",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

TEST_F(WatchTest, StreamMessagesAndSentEventsAreCounted) {
  GrpcMetrics& m = Metrics();
  const std::vector<std::string> watch = {"bidi_stream", "hoardserverpb.Watch", "Watch"};
  double started = Calls(m.started, watch), received = Calls(m.msg_received, watch),
         sent = Calls(m.msg_sent, watch);
  double events = mvcc::Metrics().events.Value(), pending = mvcc::Metrics().pending_events.Value();

  auto ctx = Ctx();
  auto s = Open(ctx.get());
  Create(s.get(), "e", std::nullopt);
  Next(s.get());
  fake_.KV().Put("e", "1", 0);
  EXPECT_EQ(Next(s.get()).events_size(), 1);
  // One more round trip: the sender has finished with the event by then.
  Create(s.get(), "f", std::nullopt);
  Next(s.get());

  EXPECT_EQ(Calls(m.started, watch) - started, 1);
  // Received: the creations of "e" and "f". Sent: their two answers and the event for "e".
  EXPECT_EQ(Calls(m.msg_received, watch) - received, 2);
  EXPECT_EQ(Calls(m.msg_sent, watch) - sent, 3);
  EXPECT_EQ(mvcc::Metrics().events.Value() - events, 1);
  // The event was added to the pending count when it was queued and taken off again when it was
  // sent.
  EXPECT_EQ(mvcc::Metrics().pending_events.Value() - pending, 0);
  ctx->TryCancel();
}

TEST_F(WatchTest, EventsACallNeverSentLeaveThePendingCountWhenItEnds) {
  const double pending = mvcc::Metrics().pending_events.Value();
  const double sent = mvcc::Metrics().events.Value();
  {
    auto ctx = Ctx();
    auto s = Open(ctx.get());
    Create(s.get(), "p", std::nullopt);
    Next(s.get());
    // Far more than the transport takes while the client reads nothing.
    const std::string value(64 * 1024, 'v');
    // 300 values of 64 KiB are close to 19 MiB, so many events are still queued in the server when
    // the cancel comes.
    for (int i = 0; i < 300; i++) fake_.KV().Put("p", value, 0);
    ctx->TryCancel();
    (void)s->Finish();
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The server notices the cancel in its own time, so the gauge is polled until the leftover
  // events have been taken off.
  while (mvcc::Metrics().pending_events.Value() != pending && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // polls the gauge; the condition is what ends the wait
  }
  EXPECT_EQ(mvcc::Metrics().pending_events.Value() - pending, 0);
  // Those never sent are not counted as sent.
  EXPECT_LT(mvcc::Metrics().events.Value() - sent, 300);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v3rpc
