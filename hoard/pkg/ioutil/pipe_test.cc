/*
 * Runs real producer threads against the pipe reader. One test moves an image far larger than the
 * pipe and compares every piece while tracking how far the producer gets ahead; the other ends the
 * transfer from each side in turn.
 */
#include "hoard/pkg/ioutil/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace unicorv::hoard::pkg::ioutil {
namespace {

// Neighbouring pieces use different letters, so a lost or shifted piece shows up in the
// comparison.
std::string Piece(size_t i) { return std::string(4096, static_cast<char>('a' + i % 26)); }

TEST(PipeReaderTest, TheImageArrivesWholeButIsNeverHeldWhole) {
  constexpr size_t kPieces = 1024;  // 4 MiB, sixteen times what the pipe holds
  std::atomic<size_t> written{0};
  auto r = NewPipeReader([&](std::ostream& out) {
    for (size_t i = 0; i < kPieces; ++i) {
      out.write(Piece(i).data(), 4096);
      written += 4096;
    }
    return base::OkStatus();
  });
  std::string got;
  // 4096 is not a multiple of 1000, so reads straddle piece boundaries.
  char buf[1000];
  size_t most_ahead = 0;
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.status().ToString();
    if (*n == 0) break;
    got.append(buf, *n);
    const size_t w = written.load();
    if (w > got.size()) most_ahead = std::max(most_ahead, w - got.size());
  }
  ASSERT_EQ(got.size(), kPieces * 4096);
  for (size_t i = 0; i < kPieces; ++i) ASSERT_EQ(got.substr(i * 4096, 4096), Piece(i)) << i;
  // The counter moves only after a piece has entered the pipe, so its lead over the bytes read is
  // bounded by the pipe's capacity; the added piece is leeway.
  EXPECT_LE(most_ahead, kPipeBytes + 4096);
  EXPECT_TRUE(r->Close().ok());
}

TEST(PipeReaderTest, AFailedProducerAndAnEarlyCloseEndBothSides) {
  // The bytes before the failure, then the failure.
  auto failing = NewPipeReader([](std::ostream& out) {
    out.write("abc", 3);
    return base::DataLoss("disk gone");
  });
  char buf[16];
  // The buffer is larger than the output, so this read waits for the producer to end and returns 3
  // bytes; the error is left for the next read.
  auto n = failing->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "abc");
  EXPECT_EQ(failing->Read(buf, sizeof buf).status().message(), "disk gone");

  // A reader that stops early: the producer's writes fail and Close waits
  // for it to end.
  std::atomic<bool> saw_failure{false};
  auto early = NewPipeReader([&](std::ostream& out) {
    // About 400 MB in total, so the loop cannot finish into a pipe that nobody drains.
    for (int i = 0; i < 100000 && out; ++i) out.write(Piece(0).data(), 4096);
    saw_failure = !out;
    return base::OkStatus();
  });
  ASSERT_TRUE(early->Read(buf, sizeof buf).ok());
  EXPECT_TRUE(early->Close().ok());
  // Close has joined the producer, so the flag is already set.
  EXPECT_TRUE(saw_failure.load());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::ioutil
