// A writer whose stream detaches into a recording fake, for tests of
// handlers and filters that detach their answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/http/conn.h"
#include "base/http/detach.h"
#include "base/http/http.h"
#include "base/mutex.h"

namespace unicorv::base::http::testing {

// Keeps what is written; over `limit` unsent bytes it answers false until
// the test gives room.
class FakeStream final : public DetachedStream {
 public:
  bool Write(std::string_view data) override {
    base::MutexLock l(mu_);
    if (finished_) return false;
    body_.append(data);
    unsent_ += data.size();
    cv_.NotifyAll();
    return unsent_ <= limit_;
  }
  // Queues only within the room set_share left; else nothing, as a
  // stream whose owner's part of the answer budget is full.
  Fit WriteIfFits(std::string_view data) override {
    {
      base::MutexLock l(mu_);
      if (!finished_ && data.size() > share_) return Fit::kWaits;
      share_ -= std::min(share_, data.size());
    }
    return Write(data) ? Fit::kQueued : Fit::kFull;
  }
  // Notes the parts' addresses, then queues them joined, as a stream that
  // cannot hold them by reference does.
  Fit WriteSharedIfFits(std::span<const std::shared_ptr<const std::string>> parts) override {
    {
      base::MutexLock l(mu_);
      for (const auto& p : parts) shared_.push_back(p.get());
    }
    return DetachedStream::WriteSharedIfFits(parts);
  }
  // The addresses of the parts written by reference, in order.
  std::vector<const std::string*> shared() const {
    base::MutexLock l(mu_);
    return shared_;
  }
  void Finish() override {
    std::vector<std::function<void()>> ends;
    {
      base::MutexLock l(mu_);
      if (finished_) return;
      finished_ = true;
      ends.swap(ends_);
      cv_.NotifyAll();
    }
    for (auto& f : ends) f();
  }
  void OnRoom(std::function<void()> f) override {
    base::MutexLock l(mu_);
    room_ = std::move(f);
  }
  void OnEnd(std::function<void()> f) override {
    base::MutexLock l(mu_);
    ends_.push_back(std::move(f));
  }
  // On one of the server's loops, as a connection's stream would.
  void Post(std::function<void()> f) override { internal::net::post(loop_, std::move(f)); }
  const void* LoopKey() const override { return &loop_; }

  void set_limit(size_t n) {
    base::MutexLock l(mu_);
    limit_ = n;
  }
  // What the stream's owner may still queue through WriteIfFits.
  void set_share(size_t n) {
    base::MutexLock l(mu_);
    share_ = n;
  }
  // The owner has `n` more room: OnRoom tells.
  void GiveShare(size_t n) {
    std::function<void()> room;
    {
      base::MutexLock l(mu_);
      share_ += n;
      room = room_;
    }
    if (room) room();
  }
  // The peer took everything.
  void GiveRoom() {
    std::function<void()> room;
    {
      base::MutexLock l(mu_);
      unsent_ = 0;
      room = room_;
    }
    if (room) room();
  }
  // Waits until the body holds `n` bytes at least; the body then.
  std::string WaitBody(size_t n) {
    base::MutexLock l(mu_);
    cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return body_.size() >= n; });
    return body_;
  }
  std::string body() const {
    base::MutexLock l(mu_);
    return body_;
  }
  bool WaitFinished() {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return finished_; });
  }
  bool finished() const {
    base::MutexLock l(mu_);
    return finished_;
  }

 private:
  internal::net::io_context& loop_ = internal::Loops::Get().Next();
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::string body_ GUARDED_BY(mu_);
  std::vector<const std::string*> shared_ GUARDED_BY(mu_);
  size_t unsent_ GUARDED_BY(mu_) = 0;
  size_t limit_ GUARDED_BY(mu_) = size_t{1} << 30;
  size_t share_ GUARDED_BY(mu_) = size_t{1} << 40;
  bool finished_ GUARDED_BY(mu_) = false;
  std::function<void()> room_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> ends_ GUARDED_BY(mu_);
};

class DetachingRecorder final : public ResponseRecorder, public Detachable {
 public:
  Detachable* AsDetachable() override { return this; }
  std::shared_ptr<DetachedStream> Detach() override { return streamed ? stream : nullptr; }
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
};

}  // namespace unicorv::base::http::testing
