// Runner starts a fixed list of loop functions together, each on a thread of
// its own, and stops them all through one shared stop signal. It can be
// started again after a stop.
//
// Thread safety: Start and Stop may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::pkg::util::async {

class Runner {
 public:
  using LoopFunc = std::function<void(std::stop_token)>;

  explicit Runner(std::vector<LoopFunc> loops) : loops_(std::move(loops)) {}
  // Stops the loops and waits for them to return.
  ~Runner();

  // Starts every loop, in list order, unless they are running already.
  void Start();
  // Raises the stop signal of the running loops; does not wait for them.
  void Stop();

 private:
  const std::vector<LoopFunc> loops_;
  base::Mutex mu_;
  std::optional<std::stop_source> stop_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::util::async
