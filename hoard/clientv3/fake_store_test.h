// A small in-memory store behind the generated gRPC services, on a loopback
// port, with hooks to fail calls and break watch streams. Tests only.
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::clientv3::testing {

namespace pb = ::hoardserverpb;

// Serves the six gRPC services from one object over a real socket, keeping keys in a map and
// logging each change under its own revision. Most unary handlers take mu_, pass through Enter for
// call counting, token checks and scripted failures, then work on the shared state. Puts and
// deletes append to history_ and signal cv_, which wakes the Watch handlers that replay the log to
// their streams. Test hooks take the same mutex from the test's thread, so they take effect
// between handler steps.
class FakeStore final : public pb::KV::Service,
                        public pb::Watch::Service,
                        public pb::Lease::Service,
                        public pb::Cluster::Service,
                        public pb::Maintenance::Service,
                        public pb::Auth::Service {
 public:
  FakeStore() {
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, which is written to port_ when the server starts,
    // so stores in parallel tests don't collide.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The casts are needed because each service base derives from grpc::Service, which makes a
    // plain conversion of this ambiguous.
    b.RegisterService(static_cast<pb::KV::Service*>(this));
    b.RegisterService(static_cast<pb::Watch::Service*>(this));
    b.RegisterService(static_cast<pb::Lease::Service*>(this));
    b.RegisterService(static_cast<pb::Cluster::Service*>(this));
    b.RegisterService(static_cast<pb::Maintenance::Service*>(this));
    b.RegisterService(static_cast<pb::Auth::Service*>(this));
    server_ = b.BuildAndStart();
  }
  ~FakeStore() override {
    {
      // Watch handlers loop until stopping_ is set, so it is raised before the shutdown. The lock
      // is let go first because those handlers need mu_ to see the flag and return.
      base::MutexLock lock(mu_);
      stopping_ = true;
      cv_.NotifyAll();
    }
    // A deadline of now cancels the calls still open, such as a keep-alive stream blocked in Read,
    // instead of waiting for clients to finish. It runs while the fields are still alive, since
    // handlers use them to the end.
    server_->Shutdown(std::chrono::system_clock::now());
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next calls of `method` fail with these statuses, oldest first.
  void FailNext(const std::string& method, grpc::Status s) {
    base::MutexLock lock(mu_);
    // The key is the name a handler passes to Enter, or "Watch" or "Authenticate". LeaseKeepAlive
    // and Snapshot don't look at this queue.
    fail_[method].push_back(std::move(s));
  }
  int Calls(const std::string& method) {
    base::MutexLock lock(mu_);
    // Failed and refused calls count too; a method that was not called yet gives 0.
    return calls_[method];
  }
  std::vector<std::string> Tokens() {
    base::MutexLock lock(mu_);
    return tokens_;
  }
  // Every watch stream breaks after sending this many more event responses.
  void BreakWatchesAfter(int n) {
    base::MutexLock lock(mu_);
    break_after_ = n;
  }
  std::vector<int64_t> WatchStartRevisions() {
    base::MutexLock lock(mu_);
    return starts_;
  }
  // Blocks until `n` watch registrations have reached the store.
  void WaitForWatches(size_t n) {
    base::MutexLock lock(mu_);
    // Counts registrations over the store's whole life, so a client that reconnects once accounts
    // for two. There is no timeout: the test hangs if the watches don't come.
    cv_.Wait(lock, [&] { return starts_.size() >= n; });
  }
  int64_t Revision() {
    base::MutexLock lock(mu_);
    return rev_;
  }
  void SetCompacted(int64_t rev) {
    base::MutexLock lock(mu_);
    // Only affects watches registered later. History is kept and running streams go on.
    compacted_ = rev;
  }
  void AddMember(std::vector<std::string> client_urls) {
    base::MutexLock lock(mu_);
    auto* m = members_.add_members();
    // The size is read after the add, so ids run 1, 2, 3 in the order of the calls.
    m->set_id(members_.members_size());
    for (auto& u : client_urls) m->add_clienturls(u);
  }
  void RaiseAlarm(uint64_t member, pb::AlarmType t) {
    base::MutexLock lock(mu_);
    auto* a = alarms_.add_alarms();
    a->set_memberid(member);
    a->set_alarm(t);
  }
  std::vector<pb::AlarmRequest> AlarmRequests() {
    base::MutexLock lock(mu_);
    return alarm_reqs_;
  }
  // Handlers read this and require_token under mu_, but tests write them directly, so change them
  // only while no call is running.
  std::string valid_token = "t1";
  // Calls must carry valid_token.
  bool require_token = false;
  // Keep-alive requests are read and never answered.
  std::atomic<bool> silent_keepalives = false;

  // --- KV ---
  grpc::Status Range(grpc::ServerContext* c, const pb::RangeRequest* r,
                     pb::RangeResponse* out) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "Range"); !s.ok()) return s;
    RangeLocked(*r, out);
    return grpc::Status::OK;
  }
  grpc::Status Put(grpc::ServerContext* c, const pb::PutRequest* r, pb::PutResponse* out) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "Put"); !s.ok()) return s;
    PutLocked(*r, out);
    return grpc::Status::OK;
  }
  grpc::Status DeleteRange(grpc::ServerContext* c, const pb::DeleteRangeRequest* r,
                           pb::DeleteRangeResponse* out) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "DeleteRange"); !s.ok()) return s;
    DeleteLocked(*r, out);
    return grpc::Status::OK;
  }
  grpc::Status Txn(grpc::ServerContext* c, const pb::TxnRequest* r, pb::TxnResponse* out) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "Txn"); !s.ok()) return s;
    // Recorded after Enter, so a call that Enter fails leaves the previous transaction in place.
    last_txn_ = *r;
    bool ok = true;
    for (const auto& cmp : r->compare()) {
      auto it = kvs_.find(cmp.key());
      // A missing key compares as 0, so a compare of VERSION or MOD equal to 0 holds exactly when
      // the key is absent.
      int64_t have = 0;
      if (cmp.target() == pb::Compare::MOD) have = it == kvs_.end() ? 0 : it->second.mod_revision();
      if (cmp.target() == pb::Compare::VERSION) have = it == kvs_.end() ? 0 : it->second.version();
      int64_t want = cmp.target() == pb::Compare::MOD ? cmp.mod_revision() : cmp.version();
      if (cmp.result() == pb::Compare::EQUAL) ok = ok && have == want;
    }
    out->set_succeeded(ok);
    // The operations run in order under one hold of mu_, so no other call sees a half-done
    // transaction, and a range sees the puts before it. Each put takes its own revision: from rev_
    // 5, two puts get 6 and 7.
    for (const auto& op : ok ? r->success() : r->failure()) {
      auto* resp = out->add_responses();
      if (op.has_request_range()) RangeLocked(op.request_range(), resp->mutable_response_range());
      if (op.has_request_put()) PutLocked(op.request_put(), resp->mutable_response_put());
      if (op.has_request_delete_range())
        DeleteLocked(op.request_delete_range(), resp->mutable_response_delete_range());
    }
    // Set after the operations so that it reports the last revision they made.
    out->mutable_header()->set_revision(rev_);
    return grpc::Status::OK;
  }
  pb::TxnRequest LastTxn() {
    base::MutexLock lock(mu_);
    return last_txn_;
  }
  grpc::Status Compact(grpc::ServerContext* c, const pb::CompactionRequest* r,
                       pb::CompactionResponse* out) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "Compact"); !s.ok()) return s;
    // The request is only recorded. To make watches meet a compaction, a test calls SetCompacted.
    last_compact_ = *r;
    out->mutable_header()->set_revision(rev_);
    return grpc::Status::OK;
  }
  pb::CompactionRequest last_compact_;

  // --- Watch: one watch per stream, enough for the client's use ---
  grpc::Status Watch(grpc::ServerContext* c,
                     grpc::ServerReaderWriter<pb::WatchResponse, pb::WatchRequest>* s) override {
    // Only the first request is read, and cr refers into it, so req has to live as long as the
    // stream.
    pb::WatchRequest req;
    if (!s->Read(&req)) return grpc::Status::OK;
    const auto& cr = req.create_request();
    int64_t next;
    {
      base::MutexLock lock(mu_);
      // Counting and scripted failures are done here, without Enter, so a watch's token is neither
      // checked nor recorded.
      ++calls_["Watch"];
      if (auto it = fail_.find("Watch"); it != fail_.end() && !it->second.empty()) {
        auto st = it->second.front();
        it->second.pop_front();
        return st;
      }
      // Comes after the scripted failure and before the compaction check: WaitForWatches counts a
      // watch refused for compaction, but not one failed through FailNext.
      starts_.push_back(cr.start_revision());
      cv_.NotifyAll();
      // A start below the compacted revision is confirmed and then cancelled with that revision.
      // With compacted_ at 5, a start of 3 is cancelled and a start of 5 is served; 0 means from
      // now on and is not checked.
      if (cr.start_revision() != 0 && cr.start_revision() < compacted_) {
        pb::WatchResponse resp;
        resp.set_watch_id(1);
        resp.set_created(true);
        s->Write(resp);
        resp.set_created(false);
        resp.set_canceled(true);
        resp.set_compact_revision(compacted_);
        s->Write(resp);
        return grpc::Status::OK;
      }
      // Fixed under the same lock as the registration, so a test that returns from WaitForWatches
      // can put at once and have the event delivered. With rev_ at 4, next is 5, the revision of
      // the coming put.
      next = cr.start_revision() == 0 ? rev_ + 1 : cr.start_revision();
      pb::WatchResponse created;
      created.set_watch_id(1);
      created.set_created(true);
      created.mutable_header()->set_revision(rev_);
      s->Write(created);
    }
    std::string end = cr.has_range_end() ? cr.range_end() : "";
    for (;;) {
      base::MutexLock lock(mu_);
      // Nothing signals cv_ when a client cancels, so the wait ends every 20 ms to look at
      // IsCancelled. A timeout without news falls through to a scan that finds nothing new.
      cv_.WaitFor(lock, std::chrono::milliseconds(20), [&] {
        return stopping_ || c->IsCancelled() || (!history_.empty() && history_.back().first >= next);
      });
      if (stopping_ || c->IsCancelled()) return grpc::Status::CANCELLED;
      // By index and by copy: the lock is let go while writing, and puts may
      // grow the history meanwhile.
      for (size_t i = 0; i < history_.size(); ++i) {
        const int64_t rev = history_[i].first;
        const mvccpb::Event ev = history_[i].second;
        if (rev < next) continue;
        // Advanced for events that don't match too; otherwise the wait above would return at once
        // for ever. Stepping past the whole revision loses nothing, as each history entry has its
        // own.
        next = rev + 1;
        const std::string& k = ev.kv().key();
        // No end means the single key, an end of one zero byte means all keys from the start key
        // on, and any other end is exclusive.
        bool match = end.empty() ? k == cr.key() : (k >= cr.key() && (end == std::string(1, '\0') || k < end));
        if (!match) continue;
        // The count is shared by all streams: the one that finds 0 at a matching event breaks
        // without sending it and turns the hook off. After BreakWatchesAfter(2), two events go out
        // and the third match breaks its stream. The event stays in history_, so a new watch
        // starting at its revision still gets it.
        if (break_after_ == 0) {
          break_after_ = -1;
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream broken");
        }
        pb::WatchResponse resp;
        resp.set_watch_id(1);
        resp.mutable_header()->set_revision(rev_);
        *resp.add_events() = ev;
        // PutLocked always stores the previous value in history, so it is removed here for watches
        // that did not ask for it.
        if (!cr.prev_kv()) resp.mutable_events(0)->clear_prev_kv();
        if (break_after_ > 0) --break_after_;
        // Write can block on a slow reader; holding mu_ through it would stall the other handlers
        // and the test hooks.
        lock.Unlock();
        if (!s->Write(resp)) return grpc::Status::OK;
        lock.Lock();
      }
    }
  }

  // --- Lease ---
  grpc::Status LeaseGrant(grpc::ServerContext* c, const pb::LeaseGrantRequest* r,
                          pb::LeaseGrantResponse* out) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "LeaseGrant"); !s.ok()) return s;
    // Ids start at 101 whatever id the request carries. Leases don't expire by themselves; the
    // stored TTL stays as granted until a revoke.
    out->set_id(++next_lease_);
    out->set_ttl(r->ttl());
    leases_[out->id()] = r->ttl();
    return grpc::Status::OK;
  }
  grpc::Status LeaseRevoke(grpc::ServerContext* c, const pb::LeaseRevokeRequest* r,
                           pb::LeaseRevokeResponse*) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "LeaseRevoke"); !s.ok()) return s;
    if (!leases_.erase(r->id()))
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "hoardserver: requested lease not found");
    return grpc::Status::OK;
  }
  grpc::Status LeaseKeepAlive(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<pb::LeaseKeepAliveResponse, pb::LeaseKeepAliveRequest>* s) override {
    pb::LeaseKeepAliveRequest req;
    while (s->Read(&req)) {
      // The request is dropped but the stream stays open, so the client sees silence and not an
      // error.
      if (silent_keepalives) continue;
      pb::LeaseKeepAliveResponse resp;
      {
        base::MutexLock lock(mu_);
        resp.set_id(req.id());
        auto it = leases_.find(req.id());
        // A TTL of 0 reports an unknown or revoked lease; the client's keeper then closes that
        // lease's channels.
        resp.set_ttl(it == leases_.end() ? 0 : it->second);
      }
      if (!s->Write(resp)) break;
    }
    return grpc::Status::OK;
  }

  // --- Cluster, Maintenance ---
  grpc::Status MemberList(grpc::ServerContext* c, const pb::MemberListRequest*,
                          pb::MemberListResponse* out) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "MemberList"); !s.ok()) return s;
    *out = members_;
    return grpc::Status::OK;
  }
  grpc::Status Alarm(grpc::ServerContext* c, const pb::AlarmRequest* r,
                     pb::AlarmResponse* out) override {
    base::MutexLock lock(mu_);
    if (auto s = Enter(c, "Alarm"); !s.ok()) return s;
    alarm_reqs_.push_back(*r);
    // GET returns what RaiseAlarm stored. Other actions echo the request's member and alarm and
    // leave the stored ones alone.
    if (r->action() == pb::AlarmRequest::GET) {
      *out = alarms_;
      return grpc::Status::OK;
    }
    auto* a = out->add_alarms();
    a->set_memberid(r->memberid());
    a->set_alarm(r->alarm());
    return grpc::Status::OK;
  }
  grpc::Status Snapshot(grpc::ServerContext*, const pb::SnapshotRequest*,
                        grpc::ServerWriter<pb::SnapshotResponse>* w) override {
    // The client receives six bytes in three parts and then an error, which exercises a snapshot
    // that fails midway.
    for (const char* part : {"ab", "cd", "ef"}) {
      pb::SnapshotResponse r;
      r.set_blob(part);
      w->Write(r);
    }
    return grpc::Status(grpc::StatusCode::INTERNAL, "disk gone");
  }

  // --- Auth ---
  grpc::Status Authenticate(grpc::ServerContext* c, const pb::AuthenticateRequest* r,
                            pb::AuthenticateResponse* out) override {
    base::MutexLock lock(mu_);
    // Doesn't use Enter, because a client has to get its first token while require_token is
    // already on.
    ++calls_["Authenticate"];
    if (auto it = fail_.find("Authenticate"); it != fail_.end() && !it->second.empty()) {
      auto s = it->second.front();
      it->second.pop_front();
      return s;
    }
    (void)c;
    if (r->name() != "u" || r->password() != "p")
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "hoardserver: authentication failed, invalid user ID or password");
    // Hands out the current value, so when a test changes valid_token, clients with the old one
    // are refused until they authenticate again.
    out->set_token(valid_token);
    return grpc::Status::OK;
  }

 private:
  // Requires mu_ held. The token is checked before the scripted failures, so a call refused for
  // its token leaves the queued failure for the next one.
  grpc::Status Enter(grpc::ServerContext* c, const std::string& method) {
    ++calls_[method];
    auto md = c->client_metadata().find("token");
    std::string tok;
    // Metadata values are not null-terminated, so the length is passed along.
    if (md != c->client_metadata().end()) tok.assign(md->second.data(), md->second.size());
    if (!tok.empty()) tokens_.push_back(tok);
    if (require_token && tok != valid_token)
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "hoardserver: invalid auth token");
    auto it = fail_.find(method);
    if (it != fail_.end() && !it->second.empty()) {
      auto s = it->second.front();
      it->second.pop_front();
      return s;
    }
    return grpc::Status::OK;
  }
  void RangeLocked(const pb::RangeRequest& r, pb::RangeResponse* out) {
    out->mutable_header()->set_revision(rev_);
    // Without a range_end only an exact match is returned. With keys a, b and c, a range from a to
    // c returns a and b, with a count of 2.
    auto lo = kvs_.lower_bound(r.key());
    for (auto it = lo; it != kvs_.end(); ++it) {
      if (!r.has_range_end()) {
        if (it->first == r.key()) *out->add_kvs() = it->second;
        break;
      }
      if (r.range_end() != std::string(1, '\0') && it->first >= r.range_end()) break;
      *out->add_kvs() = it->second;
    }
    out->set_count(out->kvs_size());
  }
  void PutLocked(const pb::PutRequest& r, pb::PutResponse* out) {
    ++rev_;
    mvccpb::Event ev;
    // Creates an empty entry for a new key; a create_revision of 0 marks it as new in the lines
    // below. The previous value must be copied out before the setters overwrite it.
    auto& kv = kvs_[r.key()];
    if (kv.create_revision() != 0) *ev.mutable_prev_kv() = kv;
    if (r.prev_kv() && kv.create_revision() != 0) *out->mutable_prev_kv() = kv;
    if (kv.create_revision() == 0) kv.set_create_revision(rev_);
    kv.set_key(r.key());
    kv.set_value(r.value());
    kv.set_mod_revision(rev_);
    kv.set_version(kv.version() + 1);
    kv.set_lease(r.lease());
    *ev.mutable_kv() = kv;
    history_.emplace_back(rev_, ev);
    out->mutable_header()->set_revision(rev_);
    cv_.NotifyAll();
  }
  void DeleteLocked(const pb::DeleteRangeRequest& r, pb::DeleteRangeResponse* out) {
    // A missing key uses up no revision and leaves no event. After a delete the entry is gone, so
    // the next put starts again at version 1 with a new create_revision.
    auto it = kvs_.find(r.key());
    if (it != kvs_.end()) {
      ++rev_;
      mvccpb::Event ev;
      ev.set_type(mvccpb::Event::DELETE);
      ev.mutable_kv()->set_key(r.key());
      ev.mutable_kv()->set_mod_revision(rev_);
      history_.emplace_back(rev_, ev);
      kvs_.erase(it);
      out->set_deleted(1);
      cv_.NotifyAll();
    }
    out->mutable_header()->set_revision(rev_);
  }

  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  // Guards the mutable state below; the methods ending in Locked expect it held.
  base::Mutex mu_;
  // Signalled on changes to stopping_, starts_ and history_, with waiters of different kinds,
  // hence NotifyAll.
  base::CondVar cv_;
  bool stopping_ = false;
  // An empty store is at 1, so the first put gets revision 2.
  int64_t rev_ = 1;
  int64_t compacted_ = 0;
  std::map<std::string, mvccpb::KeyValue> kvs_;
  // In ascending revision order, which lets Watch look at back() alone to know whether there is
  // news.
  std::vector<std::pair<int64_t, mvccpb::Event>> history_;
  std::map<std::string, std::deque<grpc::Status>> fail_;
  std::map<std::string, int> calls_;
  std::vector<std::string> tokens_;
  std::vector<int64_t> starts_;
  // -1 means that no break is set.
  int break_after_ = -1;
  int64_t next_lease_ = 100;
  std::map<int64_t, int64_t> leases_;
  pb::MemberListResponse members_;
  pb::AlarmResponse alarms_;
  std::vector<pb::AlarmRequest> alarm_reqs_;
  pb::TxnRequest last_txn_;
};

}  // namespace unicorv::hoard::clientv3::testing
