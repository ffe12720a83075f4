#include "machinery/reflect/proto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machinery/testing/records/records.h"

namespace unicorv::machinery::reflect {
namespace {

using testing::records::Container;
using testing::records::Meta;
using testing::records::Pod;
using testing::records::Port;
using testing::records::Probe;
using testing::records::SamplePod;
using testing::records::Spec;
using testing::records::Tree;
using ::testing::HasSubstr;

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(ProtoCodec, FieldBytes) {
  // Every non-optional field is written, zero or not, in number order;
  // negative int32 is a ten-byte varint.
  Port p{"", -1, "TCP"};
  EXPECT_EQ(Hex(ToProto(p)), "0a00" "10ffffffffffffffffff01" "1a03544350");
  // Maps: one entry message per key in key order; absent optionals and
  // null bytes are left out; an unset leaf is an empty message.
  Meta m;
  m.Labels = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Hex(ToProto(m)),
            "0a00" "1200" "1a00" "2000" "2a00"
            "3a060a0161120131" "3a060a0162120132");
  m.DeletionGracePeriodSeconds = 0;
  EXPECT_THAT(Hex(ToProto(m)), HasSubstr("2a003000"));
  // Leaves are embedded messages; a list of records repeats the field.
  Probe pr;
  pr.Port = {true, 0, "http"};
  pr.InitialDelaySeconds = 5;
  EXPECT_EQ(Hex(ToProto(pr)), "0a0a" "0801" "1000" "1a0468747470" "1200" "1805");
}

TEST(ProtoCodec, SizeIsExactAndRoundTrips) {
  Pod p = SamplePod();
  std::string b = ToProto(p);
  EXPECT_EQ(ProtoSize(TypeOf<Pod>(), &p), b.size());
  Pod back;
  back.ObjectMeta.Name = "stale";  // the target is reset first
  ASSERT_TRUE(FromProto(b, &back).ok());
  // The inline type header has no protobuf field.
  p.TypeMeta = {};
  EXPECT_EQ(back, p);

  Tree t;
  t.Name = "root";
  t.Left = Tree{};
  t.Left->Children.resize(2);
  Tree tb;
  ASSERT_TRUE(FromProto(ToProto(t), &tb).ok());
  EXPECT_EQ(tb, t);

  // More nested messages than the writer keeps sizes for without allocating.
  t.Left->Children.resize(600);
  t.Left->Children[599].Name = "last";
  std::string big = ToProto(t);
  EXPECT_EQ(ProtoSize(TypeOf<Tree>(), &t), big.size());
  ASSERT_TRUE(FromProto(big, &tb).ok());
  EXPECT_EQ(tb, t);
}

TEST(ProtoCodec, UnknownFieldsSkippedAndPackedAccepted) {
  // Field 9 (varint), 10 (fixed64), 11 (bytes) and 12 (fixed32) are unknown
  // to Port; 2 comes packed-free as a plain varint.
  std::string in = std::string("\x48\x05", 2) + "\x51" + std::string(8, '\x01') + "\x5a\x02hi" + "\x65" +
                   std::string(4, '\x02') + "\x10\x50";
  Port p;
  ASSERT_TRUE(FromProto(in, &p).ok());
  EXPECT_EQ(p.ContainerPort, 80);
}

TEST(ProtoCodec, BadInputFails) {
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {std::string("\x10", 1), "unexpected EOF"},
      {std::string("\x0a\x05hi", 4), "unexpected EOF"},
      {std::string("\x4d\x01", 2), "unexpected EOF"},                               // unknown fixed32 cut short
      {std::string("\x12\x00", 2), "proto: wrong wireType = 2 for field ContainerPort"},
      {std::string("\x08\x01", 2), "proto: wrong wireType = 0 for field Name"},
      {std::string("\x10\x80\x80\x80\x80\x10", 6), "proto: value 4294967296 of field Port.ContainerPort does not fit int32"},
      {std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 11), "proto: integer overflow"},
      {std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
       "proto: negative length found during unmarshaling"},
      {std::string("\x00\x01", 2), "proto: Port: illegal tag 0 (wire type 0)"},
      {std::string("\x0c", 1), "proto: Port: wiretype end group for non-group"},
      {std::string("\x4f", 1), "proto: illegal wireType 7"},                           // unknown field 9
      {std::string("\x4b\x08", 2), "unexpected EOF"},                                 // group never ended
  };
  for (const auto& c : cases) {
    Port p{"kept", 7, ""};
    EXPECT_EQ(FromProto(c.in, &p).message(), c.error) << Hex(c.in);
  }
}

TEST(ProtoCodec, UnknownGroupsAreSkippedWhole) {
  // Field 9 as a group holding a varint and a nested group, then field 2.
  std::string in = std::string("\x4b\x08\x01\x53\x18\x02\x54\x4c\x10\x50", 10);
  Port p;
  ASSERT_TRUE(FromProto(in, &p).ok());
  EXPECT_EQ(p.ContainerPort, 80);
  // Nesting is counted, not recursed: a deep group costs no stack.
  std::string deep = std::string(100000, '\x4b') + std::string(100000, '\x4c') + std::string("\x10\x51", 2);
  ASSERT_TRUE(FromProto(deep, &p).ok());
  EXPECT_EQ(p.ContainerPort, 81);
}

TEST(ProtoCodec, NestingLimit) {
  // left -> left -> ... 2000 levels of Tree.
  std::string body;
  for (int i = 0; i < 2000; ++i) {
    std::string outer = "\x12";
    size_t n = body.size();
    while (n >= 0x80) { outer.push_back(static_cast<char>(n | 0x80)); n >>= 7; }
    outer.push_back(static_cast<char>(n));
    body = outer + body;
  }
  Tree t;
  EXPECT_THAT(FromProto(body, &t).message(), HasSubstr("nesting deeper than 1000"));
  ProtoLimits small;
  small.max_bytes = 4;
  EXPECT_EQ(FromProto(body, &t, small).code(), base::Code::kResourceExhausted);
}

}  // namespace
}  // namespace unicorv::machinery::reflect
