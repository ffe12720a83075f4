// Costs on the version-3 request path: a key permission question of a user
// whose merged permissions are cached, password hashing and comparison, and
// the transaction request checks.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "hoard/auth/password.h"
#include "hoard/auth/store.h"
#include "hoard/hoardserver/api/v3rpc/util.h"

namespace unicorv::hoard {
namespace {

// The state's argument is the number of key ranges granted to the one role of user "u"; all set-up
// runs before the timed loop, so only the permission question is measured.
void BM_IsRangePermitted(benchmark::State& state) {
  auto env = mvcc::backend::NewMemEngineEnv();
  mvcc::backend::Backend be(env, "db", {std::chrono::hours(1), 10000, 10000});
  auth::AuthStoreOptions o;
  o.run_token_keeper = false;
  // The store is handed a pointer to the backend, so it is declared after it and destroyed before
  // it.
  auto store = auth::NewAuthStore(&be, nullptr, o);
  ::hoardserverpb::AuthUserAddRequest ua;
  ua.set_name("u");
  // The lowest bcrypt cost keeps the set-up short; the same request, hash included, is reused for
  // root below.
  ua.set_password(*auth::HashPassword("pw", pkg::bcrypt::kMinCost));
  (void)store->UserAdd(ua);
  ::hoardserverpb::AuthRoleAddRequest ra;
  ra.set_name("r");
  (void)store->RoleAdd(ra);
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; i++) {
    ::hoardserverpb::AuthRoleGrantPermissionRequest g;
    g.set_name("r");
    g.mutable_perm()->set_permtype(authpb::Permission::READ);
    // Disjoint ranges, so nothing merges.
    g.mutable_perm()->set_key(fmt::format("k{:06}a", i));
    // For i = 7 the range runs from k000007a to k000007b, and the next starts at k000008a.
    g.mutable_perm()->set_range_end(fmt::format("k{:06}b", i));
    (void)store->RoleGrantPermission(g);
  }
  ::hoardserverpb::AuthUserGrantRoleRequest gr;
  gr.set_user("u");
  gr.set_role("r");
  (void)store->UserGrantRole(gr);
  auth::AuthInfo info{"u", store->Revision()};
  // Root user and enabled flag: put root in place and turn authentication on.
  ua.set_name("root");
  (void)store->UserAdd(ua);
  gr.set_user("root");
  gr.set_role("root");
  (void)store->UserGrantRole(gr);
  (void)store->AuthEnable();
  // Root's set-up and AuthEnable came after info was filled, so the revision is read again.
  info.revision = store->Revision();
  // The start of the last range granted: k000999a when n is 1000.
  std::string key = fmt::format("k{:06}a", n - 1);
  for (auto _ : state) benchmark::DoNotOptimize(store->IsRangePermitted(info, key, "").ok());
  (void)be.Close();
}
BENCHMARK(BM_IsRangePermitted)->Arg(1)->Arg(100)->Arg(1000);

void BM_HashPassword(benchmark::State& state) {
  // No cost is passed here, unlike the set-up above, so this times the function's default.
  for (auto _ : state) benchmark::DoNotOptimize(auth::HashPassword("correct horse"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_CheckTxnRequest(benchmark::State& state) {
  ::hoardserverpb::TxnRequest t;
  for (int i = 0; i < 64; i++) t.add_success()->mutable_request_put()->set_key(fmt::format("p{:04}", i));
  // Deletes cover q0005 to q0005z and the like, which overlap neither each other nor the p keys.
  for (int i = 0; i < 64; i++) {
    auto* d = t.add_success()->mutable_request_delete_range();
    d->set_key(fmt::format("q{:04}", i));
    d->set_range_end(fmt::format("q{:04}z", i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(hoardserver::api::v3rpc::CheckTxnRequest(t).ok());
}
BENCHMARK(BM_CheckTxnRequest);

}  // namespace
}  // namespace unicorv::hoard

BENCHMARK_MAIN();
