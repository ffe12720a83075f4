/*
 * Checks draining against an in-memory body and cancelling against a token taken beforehand. The
 * fake body reports through pointers to the test's locals, since GracefulClose has destroyed it by
 * the time the expectations run.
 */
#include "hoard/pkg/httputil/httputil.h"

#include <gtest/gtest.h>

#include <deque>

namespace unicorv::hoard::pkg::httputil {
namespace {

class FakeBody : public base::http::BodyStream {
 public:
  FakeBody(std::deque<std::string> chunks, int* reads, bool* closed)
      : chunks_(std::move(chunks)), reads_(reads), closed_(closed) {}
  ~FakeBody() override { *closed_ = true; }
  const base::http::Response& Head() const override { return head_; }
  base::Result<std::string> Next() override {
    ++*reads_;
    // The end is an empty string, as GracefulClose expects, and further calls repeat it.
    if (chunks_.empty()) return std::string();
    std::string c = chunks_.front();
    chunks_.pop_front();
    return c;
  }

 private:
  base::http::Response head_;
  std::deque<std::string> chunks_;
  int* reads_;
  bool* closed_;
};

TEST(GracefulCloseTest, DrainsToTheEndThenCloses) {
  // With no chunks one read is expected; with "a" and "bc", three.
  for (auto chunks : {std::deque<std::string>{}, std::deque<std::string>{"a", "bc"}}) {
    int reads = 0;
    bool closed = false;
    size_t n = chunks.size();
    GracefulClose(std::make_unique<FakeBody>(chunks, &reads, &closed));
    EXPECT_EQ(reads, static_cast<int>(n) + 1);  // every chunk, then the end
    EXPECT_TRUE(closed);
  }
}

TEST(RequestCancelerTest, CancelFiresTheToken) {
  RequestCanceler c;
  auto t = c.Token();
  EXPECT_FALSE(t.stop_requested());
  c.Cancel();
  // A second cancel must leave the token fired.
  c.Cancel();
  EXPECT_TRUE(t.stop_requested());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::httputil
