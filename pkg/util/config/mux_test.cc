/*
 * Checks how a Mux passes updates from its named sources to one Merger: in order within a source,
 * one merge at a time for a source, and none after the Mux is gone. Two mergers stand at the
 * receiving end, both guarding their state with a mutex and waking the test through a condition
 * variable. One records what arrives, the other holds a merge until the test lets go, so the tests
 * wait on counts instead of sleeping.
 */
#include "base/mutex.h"
#include "pkg/util/config/mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace unicorv::pkg::util::config {
namespace {

class Recorder final : public Merger {
 public:
  base::Status Merge(const std::string& source, std::any update) override {
    base::MutexLock lock(mu_);
    got_.push_back(source + ":" + std::any_cast<std::string>(update));
    cv_.NotifyAll();
    // The first test still expects true from its Sends, so a merge's error must not reach the
    // sender.
    return base::Internal("ignored");
  }
  std::vector<std::string> WaitFor(size_t n) {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return got_.size() >= n; });
    return got_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> got_ GUARDED_BY(mu_);
};

TEST(MuxTest, OneQueuePerSourceInOrder) {
  Recorder r;
  Mux mux(&r);
  auto file = mux.Channel("file");
  EXPECT_EQ(mux.Channel("file"), file) << "same name, same queue";
  ASSERT_TRUE(file->Send(std::string("a")));
  ASSERT_TRUE(file->Send(std::string("b")));
  ASSERT_TRUE(mux.Channel("http")->Send(std::string("c")));
  std::vector<std::string> got = r.WaitFor(3);
  // One source's updates keep their order; sources interleave freely.
  std::erase(got, "http:c");
  EXPECT_EQ(got, (std::vector<std::string>{"file:a", "file:b"}));
}

// A merge that holds until released, so a test can act while it runs.
class HeldMerger final : public Merger {
 public:
  base::Status Merge(const std::string&, std::any update) override {
    base::MutexLock lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    // Recorded before the wait, so WaitGot(1) returns while this merge is still held.
    got_.push_back(std::any_cast<int>(update));
    cv_.NotifyAll();
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return released_; });
    --inside_;
    return base::OkStatus();
  }
  void WaitGot(size_t n) {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return got_.size() >= n; });
  }
  void Release() {
    base::MutexLock lock(mu_);
    // Stays set, so an update merged after this runs straight through.
    released_ = true;
    cv_.NotifyAll();
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<int> got_ GUARDED_BY(mu_);
  int inside_ GUARDED_BY(mu_) = 0;
  int max_inside_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

TEST(MuxTest, OneMergePerSourceAtATimeAndTheEndWaitsForTheOneUnderWay) {
  HeldMerger m;
  auto mux = std::make_unique<Mux>(&m);
  // Held apart from the mux, so that the test can still send to it after mux.reset().
  auto ch = mux->Channel("api");
  std::thread first([&] { EXPECT_TRUE(ch->Send(0)); });
  m.WaitGot(1);
  // The source's next update waits for the merge under way; at the end it
  // is merged or refused, never merged beside it.
  std::thread second([&] { (void)ch->Send(1); });
  std::thread end([&] {
    mux.reset();
    base::MutexLock lock(m.mu_);
    EXPECT_EQ(m.inside_, 0) << "the mux ended while a merge ran";
  });
  m.Release();
  for (auto* t : {&first, &second, &end}) t->join();
  EXPECT_FALSE(ch->Send(9)) << "no merge once the mux is gone";
  base::MutexLock lock(m.mu_);
  EXPECT_EQ(m.max_inside_, 1) << "two updates of one source merged at once";
}

TEST(MuxDeathTest, EmptyNameAborts) {
  Recorder r;
  Mux mux(&r);
  // The empty pattern accepts whatever the dying process prints; only the death counts.
  EXPECT_DEATH(mux.Channel(""), "");
}

}  // namespace
}  // namespace unicorv::pkg::util::config
