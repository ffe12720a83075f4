// A multiplexer that gives every named source its own queue and feeds what
// arrives on each, tagged with the source name, into one merger. Updates of
// one source reach the merger in the order sent, one at a time; those of
// different sources interleave, so the merger synchronises itself. The
// sender hands its update to the merger itself: no thread waits for
// updates.
//
// Thread safety: Channel and the queues may be used from any thread.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::pkg::util::config {

class Merger {
 public:
  virtual ~Merger() = default;
  virtual base::Status Merge(const std::string& source, std::any update) = 0;
};

// An unbuffered queue: Send waits for the source's update before it, then
// merges its own on the caller's thread.
class UpdateChannel {
 public:
  UpdateChannel(Merger* merger, std::string source) : merger_(merger), source_(std::move(source)) {}
  // Returns false once the multiplexer is gone.
  bool Send(std::any update);

 private:
  friend class Mux;
  // No merge starts afterwards; waits for one under way.
  void Close();

  Merger* const merger_;
  const std::string source_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool merging_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Mux {
 public:
  // `merger` must outlive the multiplexer.
  explicit Mux(Merger* merger) : merger_(merger) {}
  // Closes every queue and waits for the merges under way.
  ~Mux();

  // The queue of `source`, made on first use. An empty name aborts.
  std::shared_ptr<UpdateChannel> Channel(std::string_view source);

 private:
  Merger* merger_;
  base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<UpdateChannel>, std::less<>> sources_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::util::config
