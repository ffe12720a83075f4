// A multiplexer that gives every named source its own queue and feeds what
// arrives on each, tagged with the source name, into one merger. Updates of
// one source reach the merger in the order sent; those of different sources
// interleave, so the merger synchronises itself.
//
// Thread safety: Channel and the queues may be used from any thread.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::pkg::util::config {

class Merger {
 public:
  virtual ~Merger() = default;
  virtual base::Status Merge(const std::string& source, std::any update) = 0;
};

// An unbuffered queue: Send waits until the listener takes the update.
class UpdateChannel {
 public:
  // Returns false once the multiplexer is gone.
  bool Send(std::any update);

 private:
  friend class Mux;
  std::optional<std::any> Take();
  void Close();

  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<std::any> slot_ GUARDED_BY(mu_);
  bool taken_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Mux {
 public:
  // `merger` must outlive the multiplexer.
  explicit Mux(Merger* merger) : merger_(merger) {}
  // Closes every queue and waits for the listeners.
  ~Mux();

  // The queue of `source`, made with its listener on first use. An empty
  // name aborts.
  std::shared_ptr<UpdateChannel> Channel(std::string_view source);

 private:
  struct Source {
    std::shared_ptr<UpdateChannel> ch;
    std::thread listener;
  };
  void Listen(const std::string& source, std::shared_ptr<UpdateChannel> ch);

  Merger* merger_;
  base::SharedMutex mu_;
  std::map<std::string, Source, std::less<>> sources_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::util::config
