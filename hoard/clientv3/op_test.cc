/*
 * Checks the bounds of prefixes, the requests made from operations, the comparison builder and the
 * fixed texts with which misuse ends the process. Ordinary tests read the protobuf fields back.
 * Death tests run a statement in a child process and match what it prints, so changing a fatal
 * message means changing it here too.
 */
#include "hoard/clientv3/op.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "hoard/clientv3/kv.h"

namespace unicorv::hoard::clientv3 {
namespace {

// Fatal messages go to standard error, where death tests read them.
class Misuse : public ::testing::Test {
 protected:
  void SetUp() override { base::InitLogging(); }
};
using OpMisuseDeathTest = Misuse;
using CompareBuilderDeathTest = Misuse;
using TxnDeathTest = Misuse;

// The rows cover a plain increment, a dropped 0xFF tail, two keys without an upper bound and a
// byte raised to 0xFF itself.
TEST(PrefixEnd, Table) {
  struct Case {
    std::string key, end;
  } cases[] = {
      {"abc", "abd"},
      {std::string("a\xff", 2), "b"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
      {std::string("a\xfe\xff", 3), std::string("a\xff", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPrefix(c.key), c.end) << c.key;
}

TEST(OpRequests, GetCarriesRangeAndNoLease) {
  // The lease is there to show that a read accepts it and builds its request without it.
  Op op = OpGet("abc", {WithPrefix(), WithRev(7), WithSerializable(), WithLease(9)});
  pb::RangeRequest r = op.ToRangeRequest();
  EXPECT_EQ(r.key(), "abc");
  ASSERT_TRUE(r.has_range_end());
  EXPECT_EQ(r.range_end(), "abd");
  EXPECT_EQ(r.revision(), 7);
  EXPECT_TRUE(r.serializable());
  EXPECT_EQ(r.sort_order(), pb::RangeRequest::NONE);
  // A single-key read sends no range end at all, which differs from an empty one.
  EXPECT_FALSE(OpGet("k").ToRangeRequest().has_range_end());
}

TEST(OpRequests, PutAndDelete) {
  // The temporary selects the moving overload of ToRequestOp, while the const op below selects the
  // copying one.
  pb::RequestOp put = OpPut("k", "v", {WithLease(5), WithPrevKV()}).ToRequestOp();
  ASSERT_TRUE(put.has_request_put());
  EXPECT_EQ(put.request_put().value(), "v");
  EXPECT_EQ(put.request_put().lease(), 5);
  EXPECT_TRUE(put.request_put().prev_kv());
  // A kept op gives the same request and keeps its key and value.
  const Op kept = OpPut("k", "v", {WithLease(5), WithPrevKV()});
  // Comparing the serialized bytes covers all the fields set here at once, so one that a single
  // overload forgets would show.
  EXPECT_EQ(kept.ToRequestOp().SerializeAsString(), put.SerializeAsString());
  EXPECT_EQ(put.request_put().key(), "k");
  EXPECT_EQ(kept.key, "k");
  EXPECT_EQ(kept.val, "v");
  pb::RequestOp del = OpDelete("k", {WithPrefix(), WithPrevKV()}).ToRequestOp();
  ASSERT_TRUE(del.has_request_delete_range());
  EXPECT_EQ(del.request_delete_range().range_end(), "l");
  EXPECT_TRUE(del.request_delete_range().prev_kv());
}

TEST_F(OpMisuseDeathTest, RefusedOptionsStopWithFixedText) {
  // WithPrefix works by setting the range end, hence the word "range" in the message.
  EXPECT_DEATH(OpPut("k", "v", {WithPrefix()}), "unexpected range in put");
  EXPECT_DEATH(OpPut("k", "v", {WithRev(3)}), "unexpected revision in put");
  EXPECT_DEATH(OpDelete("k", {WithLease(1)}), "unexpected lease in delete");
  EXPECT_DEATH(OpDelete("k", {WithSerializable()}), "unexpected serializable in delete");
  EXPECT_DEATH(OpDelete("k", {WithRev(3)}), "unexpected revision in delete");
  EXPECT_DEATH(OpPut("k", "v", {WithSerializable()}), "unexpected serializable in put");
  EXPECT_DEATH(OpWatch("k", {WithLease(1)}), "unexpected lease in watch");
  EXPECT_DEATH(OpWatch("k", {WithSerializable()}), "unexpected serializable in watch");
  // This put passes its builder and dies later, in the conversion, because its kind is not a
  // range.
  EXPECT_DEATH(OpPut("k", "v").ToRangeRequest(), "op.t != tRange");
}

TEST(CompareBuilder, SetsResultAndTarget) {
  pb::Compare c = ToPb(Compare(ModRevision("k"), "=", 0));
  EXPECT_EQ(c.result(), pb::Compare::EQUAL);
  EXPECT_EQ(c.target(), pb::Compare::MOD);
  // An unset revision also reads as 0, so the union case is what proves that the 0 was really
  // stored.
  EXPECT_EQ(c.target_union_case(), pb::Compare::kModRevision);
  EXPECT_EQ(c.mod_revision(), 0);
  EXPECT_EQ(ToPb(Compare(Version("k"), "!=", int64_t{4})).version(), 4);
  EXPECT_EQ(ToPb(Compare(Value("k"), "<", std::string("x"))).value(), "x");
  EXPECT_EQ(ToPb(Compare(CreateRevision("k"), ">", 2)).result(), pb::Compare::GREATER);
}

TEST_F(CompareBuilderDeathTest, Misuse) {
  EXPECT_DEATH(Compare(ModRevision("k"), "==", 0), "Unknown result op");
  // The literal 1 selects the int alternative of the variant, and a value target takes only a
  // string.
  EXPECT_DEATH(Compare(Value("k"), "=", 1), "bad compare value");
  EXPECT_DEATH(Compare(Version("k"), "=", std::string("1")), "bad value");
}

TEST_F(TxnDeathTest, ClausesOutOfOrder) {
  // No transaction here is committed, so an empty KVRemote is enough. In each chain the last call
  // is the one that must die.
  KV kv(KVRemote{});
  EXPECT_DEATH(kv.NewTxn(Context())->Then({}).If({}), "cannot call If after Then!");
  EXPECT_DEATH(kv.NewTxn(Context())->Then({}).Then({}), "cannot call Then twice!");
  EXPECT_DEATH(kv.NewTxn(Context())->Else({}).Then({}), "cannot call Then after Else!");
  EXPECT_DEATH(kv.NewTxn(Context())->If({}).If({}), "cannot call If twice!");
  EXPECT_DEATH(kv.NewTxn(Context())->Else({}).If({}), "cannot call If after Else!");
  EXPECT_DEATH(kv.NewTxn(Context())->Else({}).Else({}), "cannot call Else twice!");
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
