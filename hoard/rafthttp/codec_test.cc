#include "hoard/rafthttp/codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hoard/rafthttp/errors.h"

namespace unicorv::hoard::rafthttp {
namespace {

class StringWriter : public ioutil::Writer {
 public:
  std::string data;
  base::Status Write(const void* p, size_t n) override {
    data.append(static_cast<const char*>(p), n);
    return base::OkStatus();
  }
};

class StringReader : public ioutil::Reader {
 public:
  explicit StringReader(std::string d) : data_(std::move(d)) {}
  base::Result<size_t> Read(void* p, size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::string U64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

raftpb::Message App(uint64_t term, uint64_t log_term, uint64_t index, int entries, uint64_t commit) {
  raftpb::Message m;
  m.Type = raftpb::MsgApp;
  m.To = 2;
  m.From = 1;
  m.Term = term;
  m.LogTerm = log_term;
  m.Index = index;
  m.Commit = commit;
  for (int i = 0; i < entries; ++i) {
    raftpb::Entry e;
    e.Term = term;
    e.Index = index + 1 + i;
    e.Data = "data" + std::to_string(i);
    m.Entries.push_back(e);
  }
  return m;
}

TEST(MessageCodecTest, HeartbeatFrameAndRoundTrip) {
  StringWriter w;
  MessageEncoder enc(w);
  ASSERT_TRUE(enc.Encode(LinkHeartbeatMessage()).ok());
  ASSERT_EQ(w.data.size(), 36u);
  EXPECT_EQ(w.data.substr(0, 8), U64(28));

  raftpb::Message app = App(3, 2, 7, 2, 9);
  ASSERT_TRUE(enc.Encode(app).ok());
  StringReader r(w.data);
  MessageDecoder dec(r);
  auto hb = dec.Decode();
  ASSERT_TRUE(hb.ok());
  EXPECT_TRUE(IsLinkHeartbeat(*hb));
  auto got = dec.Decode();
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  EXPECT_EQ(*got, app);
  EXPECT_EQ(dec.Decode().status(), ErrEOF());
}

TEST(MessageCodecTest, LengthLimitAndTruncation) {
  struct Case {
    std::string input;
    base::Status want;
  } cases[] = {
      // One byte over the limit is refused before anything is read or allocated.
      {U64(kMaxFrameBytes + 1), ErrFrameTooLarge()},
      {U64(~0ull), ErrFrameTooLarge()},
      // Exactly the limit is accepted; the body then turns out short.
      {U64(kMaxFrameBytes) + "abc", base::DataLoss("unexpected EOF")},
      {U64(28).substr(0, 5), base::DataLoss("unexpected EOF")},
  };
  for (const auto& c : cases) {
    StringReader r(c.input);
    MessageDecoder dec(r);
    EXPECT_EQ(dec.Decode().status(), c.want) << c.want.ToString();
  }
}

TEST(MsgAppV2CodecTest, ShortAndFullFramesOnOneConnection) {
  StringWriter w;
  auto fs = std::make_shared<hoardserver::stats::FollowerStats>();
  MsgAppV2Encoder enc(w, fs);

  // A fresh connection is at term 0, index 0: an empty append of term 0
  // already continues it and goes out short (kind, count, commit).
  raftpb::Message zero;
  zero.Type = raftpb::MsgApp;
  ASSERT_TRUE(enc.Encode(zero).ok());
  EXPECT_EQ(w.data, std::string(1, '\1') + U64(0) + U64(0));

  // Term 3 is new: full form, which sets the state to term 3, index 9.
  raftpb::Message first = App(3, 3, 7, 2, 5);
  ASSERT_TRUE(enc.Encode(first).ok());
  EXPECT_EQ(w.data[17], '\2');
  // Continues at index 9 in term 3: short form.
  raftpb::Message next = App(3, 3, 9, 1, 6);
  size_t before = w.data.size();
  ASSERT_TRUE(enc.Encode(next).ok());
  EXPECT_EQ(w.data[before], '\1');
  // A gap in the index forces the full form again.
  raftpb::Message gap = App(3, 3, 20, 1, 6);
  before = w.data.size();
  ASSERT_TRUE(enc.Encode(gap).ok());
  EXPECT_EQ(w.data[before], '\2');
  ASSERT_TRUE(enc.Encode(LinkHeartbeatMessage()).ok());
  EXPECT_EQ(w.data.back(), '\0');
  EXPECT_EQ(fs->Get().Counts.Success, 4u);

  StringReader r(w.data);
  MsgAppV2Decoder dec(r, /*local=*/2, /*remote=*/1);
  auto z = dec.Decode();
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->Type, raftpb::MsgApp);
  EXPECT_EQ(z->To, 2u);
  EXPECT_EQ(z->From, 1u);
  auto f = dec.Decode();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, first);
  auto n = dec.Decode();
  ASSERT_TRUE(n.ok());
  // The short form rebuilds exactly the fields it leaves out.
  EXPECT_EQ(*n, next);
  auto g = dec.Decode();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, gap);
  auto hb = dec.Decode();
  ASSERT_TRUE(hb.ok());
  EXPECT_TRUE(IsLinkHeartbeat(*hb));
  EXPECT_EQ(dec.Decode().status(), ErrEOF());
}

TEST(MsgAppV2CodecTest, BadInputIsADecodeError) {
  struct Case {
    const char* name;
    std::string input;
    base::Status want;
  } cases[] = {
      {"unknown kind", "\x07", base::DataLoss("failed to parse type 7 in msgappv2 stream")},
      {"full frame too long", "\x02" + U64(kMaxFrameBytes + 1), ErrFrameTooLarge()},
      {"entry too long", "\x01" + U64(1) + U64(kMaxFrameBytes + 1), ErrFrameTooLarge()},
      {"many entries, stream ends", "\x01" + U64(1000) + U64(0) + U64(0), base::DataLoss("unexpected EOF")},
      // Empty entries that fit the limit on the wire but not once decoded.
      {"empty entries filling a frame", "\x01" + U64(kMaxFrameBytes / 8) + U64(0), ErrFrameTooLarge()},
      {"count past any frame", "\x01" + U64(1ull << 62) + U64(0), ErrFrameTooLarge()},
      {"truncated count", std::string("\x01\x00\x00", 3), base::DataLoss("unexpected EOF")},
  };
  for (const auto& c : cases) {
    StringReader r(c.input);
    MsgAppV2Decoder dec(r, 2, 1);
    EXPECT_EQ(dec.Decode().status(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::hoard::rafthttp
