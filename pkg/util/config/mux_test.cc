#include "base/mutex.h"
#include "pkg/util/config/mux.h"

#include <gtest/gtest.h>

#include <vector>

namespace unicorv::pkg::util::config {
namespace {

class Recorder final : public Merger {
 public:
  base::Status Merge(const std::string& source, std::any update) override {
    base::MutexLock lock(mu_);
    got_.push_back(source + ":" + std::any_cast<std::string>(update));
    cv_.NotifyAll();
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

TEST(MuxDeathTest, EmptyNameAborts) {
  Recorder r;
  Mux mux(&r);
  EXPECT_DEATH(mux.Channel(""), "");
}

}  // namespace
}  // namespace unicorv::pkg::util::config
