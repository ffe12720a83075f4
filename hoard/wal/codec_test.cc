#include "hoard/wal/codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hoard/pkg/crc/crc.h"

namespace unicorv::hoard::wal {
namespace {

class StringWriter final : public ioutil::Writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  base::Status Write(const void* p, size_t n) override {
    out_->append(static_cast<const char*>(p), n);
    return base::Status();
  }

 private:
  std::string* out_;
};

class StringReader final : public ioutil::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(void* p, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int64_t size() const { return static_cast<int64_t>(s_.size()); }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Encodes records as one segment, continuing `crc`.
std::string Segment(std::vector<walpb::Record> recs, uint32_t* crc) {
  std::string out;
  Encoder e(std::make_unique<StringWriter>(&out), 0, *crc);
  for (auto& r : recs) EXPECT_TRUE(e.Encode(&r).ok());
  EXPECT_TRUE(e.Flush().ok());
  *crc = e.crc();
  return out;
}

// Decodes segments until an error; returns the records and the final status.
struct Decoded {
  std::vector<walpb::Record> recs;
  base::Status end;
  int64_t last_off;
};
Decoded DecodeAll(const std::vector<std::string>& segs) {
  std::vector<std::unique_ptr<StringReader>> readers;
  std::vector<DecoderInput> in;
  for (const auto& s : segs) {
    readers.push_back(std::make_unique<StringReader>(s));
    in.push_back({readers.back().get(), readers.back()->size()});
  }
  Decoder d(std::move(in));
  Decoded out;
  walpb::Record r;
  for (;;) {
    out.end = d.Decode(&r);
    if (!out.end.ok()) break;
    if (r.Type == kCrcType) d.UpdateCRC(r.Crc);
    out.recs.push_back(r);
  }
  out.last_off = d.LastValidOffset();
  return out;
}

walpb::Record Entry(std::string data) { return {.Type = kEntryType, .Data = std::move(data)}; }

TEST(FrameTest, LengthWordAndPadding) {
  struct Case {
    uint64_t n;
    uint64_t word;
    uint64_t pad;
  } cases[] = {
      {4, 0x8400000000000004ULL, 4},
      {13, 0x830000000000000DULL, 3},
      {16, 16, 0},
      {1, 0x8700000000000001ULL, 7},
  };
  for (const auto& c : cases) {
    uint64_t pad;
    EXPECT_EQ(EncodeFrameSize(c.n, &pad), c.word);
    EXPECT_EQ(pad, c.pad);
    uint64_t n, p;
    DecodeFrameSize(static_cast<int64_t>(c.word), &n, &p);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(p, c.pad);
  }
}

TEST(FrameTest, EncoderWritesExactBytesAndChainsTheChecksum) {
  uint32_t crc = 0;
  std::string seg = Segment({{.Type = kCrcType, .Crc = 0}}, &crc);
  EXPECT_EQ(seg, std::string("\x04\0\0\0\0\0\0\x84\x08\x04\x10\x00\0\0\0\0", 16));

  // 08 02 10 <crc, 5 bytes> 1a 03 "abc": 13 bytes, 3 of padding.
  crc = 0;
  seg = Segment({Entry("abc")}, &crc);
  ASSERT_EQ(seg.size(), 24u);
  EXPECT_EQ(seg.substr(0, 8), std::string("\x0d\0\0\0\0\0\0\x83", 8));
  EXPECT_EQ(crc, pkg::crc::Value("abc"));
  // The chain continues over the next record's data.
  seg = Segment({Entry("de")}, &crc);
  EXPECT_EQ(crc, pkg::crc::Value("abcde"));
}

TEST(DecoderTest, ReadsAcrossSegmentsAndStopsAtZeros) {
  uint32_t crc = 0;
  std::string s1 = Segment({{.Type = kCrcType}, Entry("one"), Entry("two")}, &crc);
  size_t s1_len = s1.size();
  s1 += std::string(100, '\0');
  // A zero length word ends a segment even when bytes follow it.
  s1 += "garbage!";
  std::string s2 = Segment({{.Type = kCrcType, .Crc = crc}, Entry(std::string(2 << 20, 'x'))}, &crc);
  auto d = DecodeAll({s1, s2});
  EXPECT_EQ(d.end, ErrEOF());
  ASSERT_EQ(d.recs.size(), 5u);
  EXPECT_EQ(*d.recs[1].Data, "one");
  EXPECT_EQ(d.recs[4].Data->size(), size_t{2} << 20);
  EXPECT_EQ(d.last_off, static_cast<int64_t>(s2.size()));

  auto one = DecodeAll({s1});
  EXPECT_EQ(one.end, ErrEOF());
  EXPECT_EQ(one.last_off, static_cast<int64_t>(s1_len));
}

TEST(DecoderTest, TornAndCutOffEndsAreUnexpectedEOF) {
  uint32_t crc = 0;
  std::string head = Segment({{.Type = kCrcType}, Entry("a")}, &crc);
  uint32_t crc2 = crc;
  std::string big = Segment({Entry(std::string(1500, 'z'))}, &crc2);
  std::string seg = head + big;

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"inside a length word", seg.substr(0, head.size() + 5)},
      {"inside a frame", seg.substr(0, head.size() + 100)},
      {"length past the end", head + big.substr(0, 8) + std::string(64, '\x01')},
  };
  for (const auto& c : cases) {
    auto d = DecodeAll({c.bytes});
    EXPECT_EQ(d.end, ErrUnexpectedEOF()) << c.name;
    EXPECT_EQ(d.last_off, static_cast<int64_t>(head.size())) << c.name;
  }

  // Zeros from a sector boundary on: torn in the last segment, corruption
  // in an earlier one.
  std::string torn = seg;
  size_t from = 512;
  ASSERT_GT(torn.size(), 1024u);
  std::memset(torn.data() + from, 0, 512);
  EXPECT_EQ(DecodeAll({torn}).end, ErrUnexpectedEOF());
  EXPECT_EQ(DecodeAll({torn, head}).end, walpb::ErrCRCMismatch());

  // Zeros over the record's own start, so that it no longer decodes: torn
  // at the end as well; in an earlier segment the decoding error stands.
  std::string head504;
  for (size_t len = 0; len < 600 && head504.size() != 504; ++len) {
    uint32_t c = 0;
    head504 = Segment({{.Type = kCrcType}, Entry(std::string(len, 'h'))}, &c);
    crc2 = c;
  }
  ASSERT_EQ(head504.size(), 504u);  // the next frame's record starts at byte 512
  std::string undecodable = head504 + Segment({Entry(std::string(1500, 'z'))}, &crc2);
  std::memset(undecodable.data() + 512, 0, 512);
  EXPECT_EQ(DecodeAll({undecodable}).end, ErrUnexpectedEOF());
  base::Status earlier = DecodeAll({undecodable, head}).end;
  EXPECT_FALSE(earlier.ok());
  EXPECT_NE(earlier, ErrUnexpectedEOF());
  EXPECT_NE(earlier, walpb::ErrCRCMismatch());
  EXPECT_NE(earlier.message().find("proto:"), std::string::npos) << earlier.message();

  // A changed byte in every sector of the frame is corruption even at the end.
  std::string flipped = seg;
  for (size_t off = head.size() + 20; off < flipped.size(); off += 512) flipped[off] ^= 0x01;
  EXPECT_EQ(DecodeAll({flipped}).end, walpb::ErrCRCMismatch());
}

TEST(DecoderTest, ChecksumRecordsAreLeftToTheCaller) {
  uint32_t crc = 0;
  std::string seg = Segment({{.Type = kCrcType, .Crc = 0}, Entry("a")}, &crc);
  // A crc record with a value that disagrees decodes fine here.
  uint32_t wrong = 12345;
  std::string seg2 = Segment({{.Type = kCrcType, .Crc = wrong}}, &wrong);
  auto d = DecodeAll({seg, seg2});
  EXPECT_EQ(d.end, ErrEOF());
  ASSERT_EQ(d.recs.size(), 3u);
  EXPECT_EQ(d.recs[2].Crc, 12345u);
}

}  // namespace
}  // namespace unicorv::hoard::wal
