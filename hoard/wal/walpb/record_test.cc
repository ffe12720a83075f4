#include "hoard/wal/walpb/record.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::wal::walpb {
namespace {

TEST(RecordTest, ExactBytes) {
  struct Case {
    Record rec;
    std::string want;
  } cases[] = {
      {{.Type = 4, .Crc = 0}, std::string("\x08\x04\x10\x00", 4)},
      {{.Type = 2, .Crc = 300, .Data = ""}, std::string("\x08\x02\x10\xac\x02\x1a\x00", 7)},
      {{.Type = 1, .Crc = 0xffffffff, .Data = "ab"},
       std::string("\x08\x01\x10\xff\xff\xff\xff\x0f\x1a\x02" "ab", 12)},
      {{.Type = -1, .Crc = 0}, std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x10\x00", 13)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rec.Marshal(), c.want);
    EXPECT_EQ(c.rec.Size(), c.want.size());
    Record back;
    ASSERT_TRUE(back.Unmarshal(c.want).ok());
    EXPECT_EQ(back, c.rec);
  }
  EXPECT_EQ(Snapshot().Marshal(), std::string("\x08\x00\x10\x00", 4));
}

TEST(RecordTest, KeepsAbsentVersusEmptyAndUnknownFields) {
  Record r;
  // Fields out of order, an unknown varint field 7 and an unknown bytes field 9.
  std::string in("\x10\x05\x38\x01\x08\x03\x4a\x01z", 9);
  ASSERT_TRUE(r.Unmarshal(in).ok());
  EXPECT_EQ(r.Type, 3);
  EXPECT_EQ(r.Crc, 5u);
  EXPECT_FALSE(r.Data.has_value());
  EXPECT_EQ(r.Marshal(), std::string("\x08\x03\x10\x05\x38\x01\x4a\x01z", 9));
}

TEST(RecordTest, KeepsUnknownGroups) {
  // An unknown group (field 7) holding a varint and a nested group, then Type.
  std::string group("\x3b\x08\x01\x43\x10\x02\x44\x3c", 8);
  Record r;
  ASSERT_TRUE(r.Unmarshal(group + std::string("\x08\x02", 2)).ok());
  EXPECT_EQ(r.Type, 2);
  EXPECT_EQ(r.Marshal(), std::string("\x08\x02\x10\x00", 4) + group);
}

TEST(RecordTest, KeepsUnknownFieldsPastTheSchemaRange) {
  // Field 2^30 (beyond the schema's highest number, still positive as a
  // 32-bit number) is an unknown field like any other, not a bad tag.
  std::string far("\x80\x80\x80\x80\x20\x01", 6);
  Record r;
  ASSERT_TRUE(r.Unmarshal(std::string("\x08\x02", 2) + far).ok());
  EXPECT_EQ(r.Type, 2);
  EXPECT_EQ(r.Marshal(), std::string("\x08\x02\x10\x00", 4) + far);
}

TEST(RecordTest, RejectsBadInput) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), "proto: integer overflow"},
      {std::string("\x1a\x05" "ab", 4), "proto: Record: unexpected end of data"},
      {std::string("\x00\x01", 2), "proto: Record: illegal tag 0 (wire type 0)"},
      // Field number 2^31: negative as a 32-bit number.
      {std::string("\x80\x80\x80\x80\x40\x01", 6), "proto: Record: illegal tag -2147483648 (wire type 0)"},
      {std::string("\x0a\x00", 2), "proto: wrong wireType = 2 for field Type"},
      {std::string("\x15\x00\x00\x00\x00", 5), "proto: wrong wireType = 5 for field Crc"},
      {std::string("\x18\x00", 2), "proto: wrong wireType = 0 for field Data"},
      {std::string("\x0e\x00", 2), "proto: wrong wireType = 6 for field Type"},
      {std::string("\x0c", 1), "proto: Record: wiretype end group for non-group"},
      {std::string("\x3f", 1), "proto: illegal wireType 7"},                // unknown field 7
      {std::string("\x3b\x08\x01", 3), "proto: Record: unexpected end of data"},  // group never closed
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(r.Unmarshal(c.in).message(), c.error);
  }
}

TEST(RecordTest, ValidateClearsOnMismatch) {
  Record r{.Type = 2, .Crc = 7, .Data = "x"};
  EXPECT_TRUE(r.Validate(7).ok());
  EXPECT_EQ(r.Validate(8), ErrCRCMismatch());
  EXPECT_EQ(r, Record());
}

}  // namespace
}  // namespace unicorv::hoard::wal::walpb
