#include "pkg/proxy/userspace/port_allocator.h"

#include <chrono>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace unicorv::pkg::proxy::userspace {
namespace {

class RandomAllocator final : public PortAllocator {
 public:
  base::Result<int> AllocateNext() override { return 0; }
  void Release(int) override {}
};

class RangeAllocator final : public PortAllocator {
 public:
  explicit RangeAllocator(machinery::util::net::PortRange r)
      : range_(r),
        used_(static_cast<size_t>(r.Size), false),
        rand_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
    filler_ = std::jthread([this](std::stop_token stop) { Fill(stop); });
  }
  // The filler's waits watch its stop token, so the stop reaches a filler
  // that is about to wait as well as one that waits.
  ~RangeAllocator() override { filler_.request_stop(); }

  base::Result<int> AllocateNext() override {
    base::MutexLock l(mu_);
    if (!cv_.WaitFor(l, std::chrono::seconds(1), [&]() REQUIRES(mu_) { return !queue_.empty(); })) {
      return base::Sentinel<kErrPortRangeExhausted>();
    }
    int p = queue_.front();
    queue_.pop_front();
    cv_.NotifyAll();
    return p;
  }

  void Release(int port) override {
    const int64_t off = port - range_.Base;
    if (off < 0 || off >= range_.Size) return;
    base::MutexLock l(mu_);
    used_[static_cast<size_t>(off)] = false;
  }

 private:
  // Reserves a free port, or -1 when the whole range is reserved.
  int NextFreePort() REQUIRES(mu_) {
    const int64_t size = range_.Size;
    int64_t j = std::uniform_int_distribution<int64_t>(0, size - 1)(rand_);
    for (int64_t k = 0; k < size; ++k) {
      int64_t i = (j + k) % size;  // from j upwards, then from the bottom
      if (!used_[static_cast<size_t>(i)]) {
        used_[static_cast<size_t>(i)] = true;
        return static_cast<int>(range_.Base + i);
      }
    }
    return -1;
  }

  // Reserves one free port and queues it, waiting for room with the lock
  // released; false once the whole range is reserved or the allocator stops.
  bool FillPortsOnce(base::MutexLock& l, std::stop_token stop) REQUIRES(mu_) {
    int p = NextFreePort();
    if (p < 0) return false;
    if (!cv_.Wait(l, stop, [&]() REQUIRES(mu_) { return queue_.size() < kQueue; })) return false;
    queue_.push_back(p);
    cv_.NotifyAll();
    return true;
  }

  // One pass: reserves ports until the range is wholly reserved.
  void FillPorts(base::MutexLock& l, std::stop_token stop) REQUIRES(mu_) {
    while (!stop.stop_requested() && FillPortsOnce(l, stop)) {
    }
  }

  // A pass at once, then one 500 ms after the end of each.
  void Fill(std::stop_token stop) {
    base::MutexLock l(mu_);
    while (!stop.stop_requested()) {
      FillPorts(l, stop);
      (void)cv_.WaitFor(l, stop, std::chrono::milliseconds(500), [] { return false; });
    }
  }

  static constexpr size_t kQueue = 16;
  const machinery::util::net::PortRange range_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<int> queue_ GUARDED_BY(mu_);
  std::vector<bool> used_ GUARDED_BY(mu_);
  std::mt19937_64 rand_ GUARDED_BY(mu_);
  std::jthread filler_;
};

}  // namespace

std::unique_ptr<PortAllocator> NewPortAllocator(const machinery::util::net::PortRange& r) {
  if (r.Base == 0) return std::make_unique<RandomAllocator>();
  return std::make_unique<RangeAllocator>(r);
}

base::Result<std::unique_ptr<PortAllocator>> NewPortRangeAllocator(const machinery::util::net::PortRange& r) {
  if (r.Base == 0 || r.Size == 0) return base::InvalidArgument("illegal argument: may not specify an empty port range");
  return std::unique_ptr<PortAllocator>(std::make_unique<RangeAllocator>(r));
}

}  // namespace unicorv::pkg::proxy::userspace
