/*
 * Pins the byte layout of the raft records and checks that decoding reverses encoding. Enc
 * compares a record's bytes in hex with a literal and checks Size() on the way, while Bytes turns
 * hand-written byte values into decoder input. Round trips cover optional data, unknown fields and
 * seeded random messages, and the error cases fix the text of the decoder's messages. Byte
 * literals read as protobuf tags: field number times 8 plus wire type, so 0x22 is field 4,
 * length-delimited.
 */
#include "hoard/raft/raftpb/raft.h"

#include <gtest/gtest.h>

#include <random>

namespace unicorv::hoard::raft::raftpb {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps c >> 4 within 0 to 15; a negative char would index before
  // the digit table.
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

template <typename R>
std::string Enc(const R& r) {
  std::string b = r.Marshal();
  EXPECT_EQ(b.size(), r.Size());
  return Hex(b);
}

TEST(RaftpbEncoding, FixedBytes) {
  EXPECT_EQ(Enc(HardState{}), "08 00 10 00 18 00");
  // 300 takes two varint bytes: its low seven bits, 0x2c, gain the continuation bit to give ac,
  // then 300 >> 7 leaves 02.
  EXPECT_EQ(Enc(HardState{.Term = 300, .Vote = 1, .Commit = 2}), "08 ac 02 10 01 18 02");
  EXPECT_EQ(Enc(ConfState{}), "");
  EXPECT_EQ(Enc(ConfState{.Nodes = {1, 2}}), "08 01 08 02");
  // The empty metadata is still written, as field 2 with six bytes: an empty ConfState, then zero
  // Index and Term. Absent Data writes nothing.
  EXPECT_EQ(Enc(Snapshot{}), "12 06 0a 00 10 00 18 00");

  Entry e{.Term = 1, .Index = 1, .Type = EntryConfChange, .Data = "abc"};
  EXPECT_EQ(Enc(e), "08 01 10 01 18 01 22 03 61 62 63");
  // Absent data and empty data differ on the wire: the first leaves field 4 out, the second writes
  // 22 00.
  e.Data.reset();
  EXPECT_EQ(Enc(e), "08 01 10 01 18 01");
  e.Data = "";
  EXPECT_EQ(Enc(e), "08 01 10 01 18 01 22 00");

  EXPECT_EQ(Enc(ConfChange{.ID = 7, .Type = ConfChangeRemoveNode, .NodeID = 2, .Context = "x"}),
            "08 07 10 01 18 02 22 01 78");

  Message zero;
  EXPECT_EQ(zero.Marshal().size(), 28u);
  EXPECT_EQ(Enc(zero),
            "08 00 10 00 18 00 20 00 28 00 30 00 40 00 4a 08 12 06 0a 00 10 00 18 00 50 00 58 00");

  Message m{.Type = MsgApp, .To = 2, .From = 1, .Term = 3, .LogTerm = 2, .Index = 4,
            .Entries = {Entry{.Term = 3, .Index = 5}}, .Commit = 4, .Reject = true,
            .RejectHint = 9, .Context = "c"};
  EXPECT_EQ(Enc(m),
            "08 03 10 02 18 01 20 03 28 02 30 04 3a 06 08 00 10 03 18 05 40 04 "
            "4a 08 12 06 0a 00 10 00 18 00 50 01 58 09 62 01 63");

  // Negative enumerations are sign-extended to ten bytes, as protobuf does.
  EXPECT_EQ(Entry{.Type = static_cast<EntryType>(-1)}.Size(), 15u);
}

TEST(RaftpbEncoding, RoundTripKeepsOptionalPresenceAndUnknownFields) {
  // Entry with data "" and an unknown varint field 9 and fixed32 field 10.
  std::string in = Bytes({0x08, 0x00, 0x10, 0x02, 0x18, 0x03, 0x22, 0x00, 0x48, 0x05, 0x55, 1, 2, 3, 4});
  Entry e;
  ASSERT_TRUE(e.Unmarshal(in).ok());
  ASSERT_TRUE(e.Data.has_value());
  EXPECT_EQ(*e.Data, "");
  EXPECT_EQ(e.Marshal(), in);

  // Unknown fields of nested records survive too; a snapshot with fields
  // out of order re-encodes in field order.
  Snapshot s{.Data = "d", .Metadata = {.ConfState = {.Nodes = {1, 5}}, .Index = 10, .Term = 2}};
  // Unknown bytes go in by hand at two levels, so losing them in either the nested or the outer
  // record would show in the re-encoded bytes.
  s.Metadata.ConfState.unknown_fields = Bytes({0x12, 0x01, 0x7a});  // field 2, bytes "z"
  Message m{.Type = MsgSnap, .Snapshot = s};
  m.unknown_fields = Bytes({0x78, 0x01});  // field 15 varint
  Message back;
  ASSERT_TRUE(back.Unmarshal(m.Marshal()).ok());
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.Marshal(), m.Marshal());

  HardState reordered;
  // Commit comes first and Term twice: the later Term, 3, wins, the missing Vote stays 0, and
  // encoding restores field order.
  ASSERT_TRUE(reordered.Unmarshal(Bytes({0x18, 0x05, 0x08, 0x02, 0x08, 0x03})).ok());
  EXPECT_EQ(reordered, (HardState{.Term = 3, .Vote = 0, .Commit = 5}));
  EXPECT_EQ(Hex(reordered.Marshal()), "08 03 10 00 18 05");
}

TEST(RaftpbEncoding, RandomRecordsRoundTripWithExactSize) {
  std::mt19937_64 rng(42);
  // The random shift of 0 to 63 bits spreads values over all magnitudes, so short and long varints
  // both occur.
  auto u = [&] { return rng() >> (rng() % 64); };
  auto bytes = [&]() -> std::optional<std::string> {
    if (rng() % 3 == 0) return std::nullopt;
    // Lengths up to 199 include zero, giving present but empty data, and pass 127, where the
    // length prefix grows to two bytes.
    return std::string(rng() % 200, static_cast<char>(rng()));
  };
  for (int i = 0; i < 300; ++i) {
    Message m{.Type = static_cast<MessageType>(rng() % 19), .To = u(), .From = u(), .Term = u(),
              .LogTerm = u(), .Index = u(), .Commit = u(), .Reject = rng() % 2 == 0,
              .RejectHint = u(), .Context = bytes()};
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      m.Entries.push_back(Entry{.Term = u(), .Index = u(),
                                .Type = static_cast<EntryType>(rng() % 2), .Data = bytes()});
    }
    m.Snapshot.Data = bytes();
    m.Snapshot.Metadata.Index = u();
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) m.Snapshot.Metadata.ConfState.Nodes.push_back(u());
    std::string b = m.Marshal();
    ASSERT_EQ(b.size(), m.Size());
    Message back;
    ASSERT_TRUE(back.Unmarshal(b).ok());
    ASSERT_EQ(back, m);
  }
}

TEST(RaftpbEncoding, DecodeErrors) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Tags explain the cases: 0x0c is field 1 with wire type 4, end group. Nine ff bytes and 01 make
  // a length of 2^64 - 1, which is -1 as a signed number, whereas ten ff bytes run past the ten a
  // varint may have.
  const Case cases[] = {
      {Bytes({0x0c}), "proto: Entry: wiretype end group for non-group"},
      {Bytes({0x00, 0x00}), "proto: Entry: illegal tag 0 (wire type 0)"},
      {Bytes({0x0a, 0x00}), "proto: wrong wireType = 2 for field Type"},
      {Bytes({0x20, 0x01}), "proto: wrong wireType = 0 for field Data"},
      {Bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: integer overflow"},
      {Bytes({0x22, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: negative length found during unmarshaling"},
      {Bytes({0x4e}), "proto: illegal wireType 6"},
      {Bytes({0x10}), "unexpected EOF"},
      {Bytes({0x22, 0x05, 0x61}), "unexpected EOF"},
      {Bytes({0x49, 1, 2, 3}), "unexpected EOF"},  // unknown fixed64 cut short
  };
  for (const Case& c : cases) {
    Entry e;
    base::Status s = e.Unmarshal(c.input);
    EXPECT_FALSE(s.ok()) << Hex(c.input);
    EXPECT_EQ(s.message(), c.message) << Hex(c.input);
  }
  Message m;
  EXPECT_EQ(m.Unmarshal(Bytes({0x4a, 0x02, 0x0c, 0x00})).message(),
            "proto: Snapshot: wiretype end group for non-group");
  EXPECT_EQ(m.Unmarshal(Bytes({0x3a, 0x02, 0x00, 0x00})).message(),
            "proto: Entry: illegal tag 0 (wire type 0)");
  ConfState cs;
  EXPECT_EQ(cs.Unmarshal(Bytes({0x0a, 0x00})).message(), "proto: wrong wireType = 2 for field Nodes");
  // A well-formed unknown group is skipped and kept.
  ASSERT_TRUE(cs.Unmarshal(Bytes({0x08, 0x01, 0x13, 0x08, 0x01, 0x14})).ok());
  // 13 and 14 open and close group 2; the 08 01 between them belongs to the group, so it must not
  // become a second node.
  EXPECT_EQ(Hex(cs.Marshal()), "08 01 13 08 01 14");
}

// Unknown groups nest without limit on the wire; however deep, they are
// skipped (and kept) or refused, without recursion.
TEST(RaftpbEncoding, DeeplyNestedUnknownGroups) {
  // Deep enough that a decoder calling itself once per level would risk running out of stack.
  constexpr int kDepth = 100000;
  std::string open, close;
  for (int i = 0; i < kDepth; ++i) {
    open += Bytes({0x9b, 0x06});   // field 99, start group
    close += Bytes({0x9c, 0x06});  // field 99, end group
  }
  Message m{.Type = MsgApp, .To = 2, .From = 1, .Term = 7};
  const std::string known = m.Marshal();
  struct Case {
    std::string name, input;
    std::string error;  // empty: decodes
  };
  // Each close tag is two bytes, so substr(2) removes one of them and leaves the outermost group
  // open.
  const Case cases[] = {
      {"closed", known + open + close, ""},
      {"never closed", known + open, "unexpected EOF"},
      {"closed short of one", known + open + close.substr(2), "unexpected EOF"},
      {"a field inside cut short", known + open + Bytes({0x22, 0x05, 0x61}), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Message back;
    base::Status s = back.Unmarshal(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.message();
      EXPECT_EQ(back.Type, MsgApp) << c.name;
      EXPECT_EQ(back.Term, 7u) << c.name;
      EXPECT_EQ(back.Marshal(), c.input) << c.name;
    } else {
      EXPECT_EQ(s.message(), c.error) << c.name;
    }
  }
}

TEST(RaftpbText, EnumerationNames) {
  EXPECT_EQ(ToString(MsgVote), "MsgVote");
  EXPECT_EQ(ToString(MsgPreVoteResp), "MsgPreVoteResp");
  // A value without a name prints as its number, with the sign kept for a negative one.
  EXPECT_EQ(ToString(static_cast<MessageType>(19)), "19");
  EXPECT_EQ(ToString(EntryConfChange), "EntryConfChange");
  EXPECT_EQ(ToString(ConfChangeUpdateNode), "ConfChangeUpdateNode");
  EXPECT_EQ(ToString(static_cast<ConfChangeType>(-3)), "-3");
}

}  // namespace
}  // namespace unicorv::hoard::raft::raftpb
