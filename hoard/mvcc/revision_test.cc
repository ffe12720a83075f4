/*
 * Pins the exact bytes and sort order of revision keys, and the encoding of the records and events
 * built from them. Expected bytes are written in hex, so a change to a stored form shows up as a
 * failed comparison.
 */
#include "hoard/mvcc/revision.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hoard/mvcc/death_test_util.h"

#include <algorithm>
#include <vector>

#include "hoard/mvcc/mvccpb/kv.pb.h"

namespace unicorv::hoard::mvcc {
namespace {

std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(RevisionTest, KeyForms) {
  EXPECT_EQ(Hex(RevisionToBytes({1, 0})), "00000000000000015f0000000000000000");
  std::string t = RevisionToBytes({2, 1});
  AppendMarkTombstone(t);
  EXPECT_EQ(Hex(t), "00000000000000025f000000000000000174");
  EXPECT_TRUE(HasTombstoneMark(t));
  EXPECT_EQ(BytesToRevision(t), (Revision{2, 1}));
  // Length decides: a 17-byte key ending in 't' is a plain key.
  std::string plain = RevisionToBytes({1, 0x74});
  EXPECT_FALSE(HasTombstoneMark(plain));
  UNICORV_EXPECT_FATAL(AppendMarkTombstone(t), "cannot append mark to non normal revision bytes");
  // A key cut short (a damaged file) is refused, not read past its end.
  UNICORV_EXPECT_FATAL(BytesToRevision(std::string_view(t).substr(0, 16)), "bad revision key of 16 bytes");
}

TEST(RevisionTest, KeyOrderFollowsRevisionOrder) {
  EXPECT_LT(RevisionToBytes({1, 9}), RevisionToBytes({2, 0}));
  std::string t5 = RevisionToBytes({5, 0});
  AppendMarkTombstone(t5);
  // The marked key extends the plain one by a byte, so it sorts just after it; {5, 1} already
  // differs at the last byte of sub, before length matters.
  EXPECT_LT(RevisionToBytes({5, 0}), t5);
  EXPECT_LT(t5, RevisionToBytes({5, 1}));
  auto [lo, hi] = RevBytesRange({5, 0});
  EXPECT_TRUE(lo <= RevisionToBytes({5, 0}) && t5 < hi);
  EXPECT_FALSE(RevisionToBytes({5, 1}) < hi);

  std::vector<Revision> revs = {{3, 1}, {2, 5}, {3, 0}};
  std::sort(revs.begin(), revs.end());
  EXPECT_EQ(revs, (std::vector<Revision>{{2, 5}, {3, 0}, {3, 1}}));
  EXPECT_FALSE(GreaterThan({3, 0}, {3, 0}));
}

TEST(RevisionTest, StoredRecordBytes) {
  mvccpb::KeyValue kv;
  kv.set_key("foo");
  kv.set_value("bar");
  kv.set_create_revision(2);
  kv.set_mod_revision(2);
  kv.set_version(1);
  // Each tag is field number * 8 + wire type: 0a is the key (field 1, length-delimited), 10, 18
  // and 20 are the varint fields 2 to 4, and 2a is the value (5 * 8 + 2).
  EXPECT_EQ(Hex(kv.SerializeAsString()), "0a03666f6f1002180220012a03626172");

  mvccpb::KeyValue tomb;
  tomb.set_key("a");
  // Zero fields are left out, so a tombstone holds its key alone; it parses back with
  // create_revision 0, by which TxnEnd tells a delete.
  EXPECT_EQ(Hex(tomb.SerializeAsString()), "0a0161");

  mvccpb::KeyValue neg;
  neg.set_lease(-1);
  // A negative varint is sign-extended to 64 bits and takes ten bytes after the tag.
  EXPECT_EQ(Hex(neg.SerializeAsString()), "30ffffffffffffffffff01");

  // A PUT event carries no type field; a DELETE does.
  mvccpb::Event ev;
  *ev.mutable_kv() = tomb;
  EXPECT_EQ(Hex(ev.SerializeAsString()), "12030a0161");
  ev.set_type(mvccpb::Event::DELETE);
  EXPECT_EQ(Hex(ev.SerializeAsString()), "080112030a0161");

  // Unknown fields and any order decode.
  mvccpb::KeyValue back;
  // 18 07 sets mod_revision ahead of the key, and 78 01 is a varint for field 15, which the parser
  // must skip.
  ASSERT_TRUE(back.ParseFromString(std::string("\x18\x07\x78\x01\x0a\x01z", 7)));
  EXPECT_EQ(back.key(), "z");
  EXPECT_EQ(back.mod_revision(), 7);
}

}  // namespace
}  // namespace unicorv::hoard::mvcc
