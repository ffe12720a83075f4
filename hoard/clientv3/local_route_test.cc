#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "hoard/clientv3/local_kv.h"

namespace unicorv::hoard::clientv3 {
namespace {

class NoCalls final : public LocalKV {
 public:
  grpc::Status Range(const Context&, const pb::RangeRequest&, pb::RangeResponse*) override { return {}; }
  grpc::Status Put(const Context&, const pb::PutRequest&, pb::PutResponse*) override { return {}; }
  grpc::Status DeleteRange(const Context&, const pb::DeleteRangeRequest&, pb::DeleteRangeResponse*) override {
    return {};
  }
  grpc::Status Txn(const Context&, const pb::TxnRequest&, pb::TxnResponse*) override { return {}; }
};

// A thread reads the member it read before until a Set changes it, on this
// and on every other thread, for each route apart.
TEST(LocalRouteTest, EveryThreadReadsTheLatestSet) {
  auto a = std::make_shared<NoCalls>();
  auto b = std::make_shared<NoCalls>();
  LocalRoute r1, r2;
  EXPECT_EQ(r1.Get(), nullptr);
  r1.Set(a);
  r2.Set(b);
  for (int i = 0; i < 3; ++i) {  // the routes in turn on one thread
    EXPECT_EQ(r1.Get(), a);
    EXPECT_EQ(r2.Get(), b);
  }
  r1.Set(b);
  EXPECT_EQ(r1.Get(), b);
  std::thread([&] { EXPECT_EQ(r1.Get(), b); }).join();
  r1.Set(nullptr);
  EXPECT_EQ(r1.Get(), nullptr);
  std::thread([&] { EXPECT_EQ(r1.Get(), nullptr); }).join();
}

// A route made where another was (the same address) does not answer with
// the member a thread read from the first.
TEST(LocalRouteTest, ANewRouteInTheOldPlaceStartsEmpty) {
  auto a = std::make_shared<NoCalls>();
  std::optional<LocalRoute> r;
  r.emplace();
  r->Set(a);
  EXPECT_EQ(r->Get(), a);
  r.reset();
  r.emplace();
  EXPECT_EQ(r->Get(), nullptr);
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
