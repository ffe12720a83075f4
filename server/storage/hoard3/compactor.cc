/*
 * Carries a logical clock and a revision from pass to pass. Compact runs one transaction that
 * compares the key's version with the time the caller believes; the put on a match also raises
 * that version, so of several passes with the same time one wins and compacts while the others
 * only read. Pass stores the returned time and revision for its next run. StartCompactor claims
 * the client's endpoints in a process-wide set before it builds and starts the service.
 */
#include "server/storage/hoard3/compactor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <string>

#include "base/log.h"
#include "base/mutex.h"
#include "server/storage/hoard3/client_context.h"

namespace unicorv::server::storage::hoard3 {

namespace request = ::unicorv::server::endpoints::request;

namespace {

std::string EndpointList(const clientv3::Client& client) {
  return fmt::format("[{}]", fmt::join(client.Endpoints(), " "));
}

struct EndpointSet {
  base::Mutex mu;
  std::set<std::string> endpoints GUARDED_BY(mu);
};
// Allocated once and never deleted, so the set outlives static destruction.
EndpointSet& Endpoints() {
  static EndpointSet* s = new EndpointSet;
  return *s;
}

}  // namespace

CompactResult Compact(const Context& ctx, clientv3::Client& client, int64_t t, int64_t rev) {
  ClientContext cc(ctx);
  // With t = 4 and rev = 120, a match writes "120" as version 5, compacts at 120 and returns time
  // 5. A missing key has version 0, so t = 0 creates it.
  auto txn = client.kv()
                 .NewTxn(cc.get())
                 ->If({clientv3::Compare(clientv3::Version(kCompactRevKey), "=", t)})
                 .Then({clientv3::OpPut(kCompactRevKey, std::to_string(rev))})
                 .Else({clientv3::OpGet(kCompactRevKey)})
                 .Commit();
  // The old time and revision go back unchanged, so the next pass tries the same step again.
  if (!txn.ok()) return {t, rev, cc.Map(txn.status()).ToStatus()};
  int64_t cur = txn->header().revision();
  if (!txn->succeeded()) {
    const auto& read = txn->responses(0).response_range();
    // Another compactor advanced the clock; learn its time. A key deleted
    // behind our back has version 0: the next pass creates it again.
    int64_t learned = read.kvs_size() > 0 ? read.kvs(0).version() : 0;
    return {learned, cur, {}};
  }
  if (rev == 0) return {t + 1, cur, {}};
  auto compacted = client.kv().Compact(cc.get(), rev);
  // The put is already committed, so the clock moves on even though the compaction failed.
  if (!compacted.ok()) return {t + 1, cur, cc.Map(compacted.status()).ToStatus()};
  base::LogInfo("hoard: compacted rev ({}), endpoints ({})", rev, EndpointList(client));
  return {t + 1, cur, {}};
}

base::Status Compactor::OnStart() {
  loop_ = std::make_unique<machinery::util::wait::Periodic>(
      [this] { Pass(); }, machinery::util::wait::Periodic::Options{.period = interval_, .now = false}, clock_,
      StopToken());
  return base::OkStatus();
}

base::Status Compactor::OnStop() {
  loop_.reset();  // waits for a pass under way
  return base::OkStatus();
}

void Compactor::Pass() {
  std::stop_token stop = StopToken();
  Context ctx = request::WithStop(Context(), stop);
  CompactResult r = Compact(ctx, *client_, t_, rev_);
  t_ = r.time;
  rev_ = r.rev;
  // A call cut short by stopping is expected to fail and is not logged.
  if (!r.err.ok() && !stop.stop_requested()) {
    base::LogError("hoard: endpoint ({}) compact failed: {}", EndpointList(*client_), r.err.message());
  }
}

std::unique_ptr<Compactor> StartCompactor(std::shared_ptr<clientv3::Client> client, base::clock::Clock& clock,
                                          base::clock::Duration interval) {
  EndpointSet& set = Endpoints();
  {
    base::MutexLock lock(set.mu);
    std::vector<std::string> eps = client->Endpoints();
    // Checking every endpoint before inserting any, under one lock, means a refused client claims
    // nothing.
    for (const auto& ep : eps) {
      if (set.endpoints.count(ep) > 0) {
        UNICORV_V(4)("compactor already exists for endpoints {}", EndpointList(*client));
        return nullptr;
      }
    }
    set.endpoints.insert(eps.begin(), eps.end());
  }
  auto c = std::make_unique<Compactor>(std::move(client), clock, interval);
  if (base::Status st = c->Start(); !st.ok()) base::LogError("compactor did not start: {}", st.message());
  return c;
}

}  // namespace unicorv::server::storage::hoard3
