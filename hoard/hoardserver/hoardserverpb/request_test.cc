/*
 * Pins the wire form of the log records and of a few API messages, mostly by comparing their bytes
 * in hex. Bytes already written to a log must stay readable, so a changed expectation here means a
 * changed format.
 */
#include "hoard/hoardserver/hoardserverpb/request.h"

#include <gtest/gtest.h>

#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace unicorv::hoard::hoardserverpb {
namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // As unsigned char, bytes from 0x80 up give valid indexes: 0xa2 gives 10 and 2, so "a2".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(RequestTest, ZeroFieldsAreWrittenButUnsetOptionalsAreNot) {
  Request r;
  r.set_method("PUT");
  r.set_expiration(-1);
  // ID 0, Method "PUT", Path "", Val "", Dir false, PrevValue "", PrevIndex 0,
  // Expiration -1 (ten bytes), Wait, Since, Recursive, Sorted, Quorum, Time,
  // Stream (two-byte key); PrevExist and Refresh absent.
  EXPECT_EQ(Hex(EncodeRequest(r)),
            "0800" "1203505554" "1a00" "2200" "2800" "3200" "3800"
            "48ffffffffffffffffff01" "5000" "5800" "6000" "6800" "7000" "7800"
            "800100");
}

TEST(RequestTest, PresentOptionalsAndUnknownFieldsRoundTrip) {
  Request r;
  r.set_id(7);
  r.set_prevexist(false);
  r.set_refresh(true);
  std::string bytes = EncodeRequest(r);
  // The key is 20 << 3 = 160, which as a varint takes the two bytes a0 01.
  bytes += std::string("\xa0\x01\x05", 3);  // field 20, varint 5, from a newer writer
  Request back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(back.has_prevexist());
  EXPECT_FALSE(back.prevexist());
  EXPECT_TRUE(back.refresh());
  EXPECT_EQ(EncodeRequest(back), bytes);
}

TEST(RequestTest, MetadataAlwaysWritesBothFields) {
  EXPECT_EQ(Hex(EncodeMetadata(0, 0)), "08001000");
  auto m = DecodeMetadata(EncodeMetadata(0x1234, 9));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->nodeid(), 0x1234u);
  EXPECT_EQ(m->clusterid(), 9u);
  // A lone 08 is the key of field 1 with its value cut off, so parsing fails.
  EXPECT_FALSE(DecodeMetadata("\x08").ok());
}

TEST(InternalRaftRequestTest, IdComesFirstAndHeaderLast) {
  InternalRaftRequest r;
  r.set_id(1);
  r.mutable_header()->set_id(2);
  r.mutable_put()->set_key("k");
  std::string b = r.SerializeAsString();
  // The key a2 06 is the varint 802, field 100 with wire type 2, so the header follows the put in
  // field 4 (key 22).
  EXPECT_EQ(Hex(b), "0801" "22030a016b" "a2060208" "02");
}

TEST(RpcTest, RangeEndSentEmptyIsPresent) {
  ::hoardserverpb::RangeRequest r;
  r.set_key("a");
  r.set_range_end("");
  ::hoardserverpb::RangeRequest back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_TRUE(back.has_range_end());
  ::hoardserverpb::RangeRequest none;
  none.set_key("a");
  // Parsing clears the message first, so the range_end from the earlier parse does not linger.
  ASSERT_TRUE(back.ParseFromString(none.SerializeAsString()));
  EXPECT_FALSE(back.has_range_end());
}

TEST(RpcTest, WatchEventsTravelInField11) {
  ::hoardserverpb::WatchResponse w;
  w.add_events()->mutable_kv()->set_key("k");
  // 5a is 90, that is 11 << 3 | 2: field 11, length-delimited.
  EXPECT_EQ(Hex(w.SerializeAsString()).substr(0, 2), "5a");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserverpb
