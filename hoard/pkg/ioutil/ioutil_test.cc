#include "hoard/pkg/ioutil/ioutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"

namespace unicorv::hoard::pkg::ioutil {
namespace {

// Records the size of every write it receives.
class RecordingWriter final : public Writer {
 public:
  base::Status Write(const void* p, size_t n) override {
    writes.push_back(n);
    data.append(static_cast<const char*>(p), n);
    return fail ? base::DataLoss("disk gone") : base::Status();
  }
  std::vector<size_t> writes;
  std::string data;
  bool fail = false;
};

TEST(PageWriterTest, BuffersBelowTheWatermark) {
  RecordingWriter w;
  PageWriter pw(w, 4096, 0, 131072);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(pw.Write(std::string(4096, 'a').data(), 4096).n, 4096u);
  EXPECT_TRUE(w.writes.empty());
  ASSERT_TRUE(pw.Flush().ok());
  EXPECT_EQ(w.writes, std::vector<size_t>{131072});
  ASSERT_TRUE(pw.Flush().ok());
  EXPECT_EQ(w.writes.size(), 1u);
}

TEST(PageWriterTest, CrossingTheWatermarkWritesWholePages) {
  RecordingWriter w;
  PageWriter pw(w, 4096, 0, 131072);
  // The buffer ends 100 bytes into a page, just below the watermark.
  std::string head(131072 - 4096 + 100, 'h');
  ASSERT_EQ(pw.Write(head.data(), head.size()).n, head.size());

  // A 2,000-byte write that stays inside the current page is only buffered.
  std::string small(2000, 's');
  auto r = pw.Write(small.data(), small.size());
  EXPECT_EQ(r.n, 2000u);
  EXPECT_TRUE(w.writes.empty());
  EXPECT_EQ(pw.buffered_bytes(), head.size() + 2000);

  RecordingWriter w2;
  PageWriter pw2(w2, 4096, 0, 131072);
  ASSERT_EQ(pw2.Write(head.data(), head.size()).n, head.size());
  std::string big(10000, 'b');
  r = pw2.Write(big.data(), big.size());
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.n, 10000u);
  // 3,996 bytes complete the page, the buffer goes out, one page goes
  // straight through and 1,908 bytes stay buffered.
  EXPECT_EQ(w2.writes, (std::vector<size_t>{head.size() + 3996, 4096}));
  EXPECT_EQ(pw2.buffered_bytes(), 1908u);
  ASSERT_TRUE(pw2.Flush().ok());
  EXPECT_EQ(w2.data, head + big);
}

TEST(PageWriterTest, PageOffsetAndFailedFlush) {
  RecordingWriter w;
  PageWriter pw(w, 512, 500, 1024);
  std::string d(1100, 'x');
  ASSERT_TRUE(pw.Write(d.data(), d.size()).status.ok());
  // The first write to w ends on a page boundary of the file: 12 + k*512.
  ASSERT_FALSE(w.writes.empty());
  EXPECT_EQ((500 + w.writes[0]) % 512, 0u);

  w.fail = true;
  ASSERT_TRUE(pw.Write("y", 1).status.ok());
  EXPECT_FALSE(pw.Flush().ok());
  EXPECT_EQ(pw.buffered_bytes(), 0u);
}

class StringReadCloser final : public ReadCloser {
 public:
  explicit StringReadCloser(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(void* p, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(p, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Status Close() override { return base::Status(); }

 private:
  std::string s_;
  size_t pos_ = 0;
};

base::Status Drain(ReadCloser& r) {
  char buf[4];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.status();
    if (*n == 0) return base::Status();
  }
}

TEST(ExactReadCloserTest, InsistsOnTheStatedSize) {
  auto shorter = NewExactReadCloser(std::make_unique<StringReadCloser>(std::string(10, 'a')), 12);
  EXPECT_EQ(Drain(*shorter), ErrShortRead());
  EXPECT_EQ(shorter->Close(), ErrShortRead());

  auto longer = NewExactReadCloser(std::make_unique<StringReadCloser>(std::string(10, 'a')), 8);
  EXPECT_EQ(Drain(*longer), ErrExpectEOF());

  auto exact = NewExactReadCloser(std::make_unique<StringReadCloser>(std::string(10, 'a')), 10);
  EXPECT_TRUE(Drain(*exact).ok());
  EXPECT_TRUE(exact->Close().ok());
}

// The peer transport reads request bodies through it: each read is capped,
// the total is not.
TEST(LimitedBufferReaderTest, CapsEachReadNotTheTotal) {
  StringReadCloser src(std::string(10, 'x'));
  LimitedBufferReader r(src, 4);
  char buf[16];
  std::vector<size_t> reads;
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    reads.push_back(*n);
  }
  EXPECT_EQ(reads, (std::vector<size_t>{4, 4, 2}));
  // A caller's buffer below the cap is used whole.
  StringReadCloser src2(std::string(10, 'y'));
  LimitedBufferReader r2(src2, 4);
  auto n = r2.Read(buf, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
}

TEST(WriteAndSyncFileTest, ReplacesLongerContent) {
  base::testing::TempDir tmp("ioutil_test");
  std::string path = tmp.File("f");
  std::ofstream(path) << "a much longer old content";
  ASSERT_TRUE(WriteAndSyncFile(fileutil::DefaultFileSystem(), path, "new", 0600).ok());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "new");
}

}  // namespace
}  // namespace unicorv::hoard::pkg::ioutil
