// A writer whose answer can be left for later into a recording fake, for
// tests of handlers and filters that answer later.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/http/answer_later.h"
#include "base/http/conn.h"
#include "base/http/detach.h"
#include "base/http/http.h"
#include "base/mutex.h"

namespace unicorv::base::http::testing {

// Keeps the one answer sent and runs its ends then; what is posted runs on
// a thread of its own.
class FakeLater final : public LaterAnswer {
 public:
  ~FakeLater() override { Join(); }
  // Waits for what was posted.
  void Join() {
    std::vector<std::thread> threads;
    {
      base::MutexLock l(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  base::Status Send(Response res) override {
    std::vector<std::function<void()>> ends;
    {
      base::MutexLock l(mu_);
      if (sent_) return FailedPrecondition("http: answer already started");
      sent_ = std::move(res);
      ends.swap(ends_);
      cv_.NotifyAll();
    }
    for (auto& f : ends) f();
    return OkStatus();
  }
  void OnEnd(std::function<void()> f) override {
    {
      base::MutexLock l(mu_);
      if (!sent_) {
        ends_.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  void Post(std::function<void()> f) override {
    base::MutexLock l(mu_);
    threads_.emplace_back(std::move(f));
  }

  // The answer, once sent (nullopt after 30 s).
  std::optional<Response> WaitSent() {
    base::MutexLock l(mu_);
    cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return sent_.has_value(); });
    return sent_;
  }
  bool sent() const {
    base::MutexLock l(mu_);
    return sent_.has_value();
  }
  // From now on takes the handler's earlier deadline (ExpireWith) and keeps
  // it, for the test to end.
  void KeepDeadlines() {
    base::MutexLock l(mu_);
    keeps_ = true;
  }
  bool ExpireWith(clock::Clock&, clock::SteadyTime due, std::function<void()> expire) override {
    base::MutexLock l(mu_);
    if (!keeps_ || kept_expire_) return false;
    kept_due_ = due;
    kept_expire_ = std::move(expire);
    return true;
  }
  // The deadline kept, and its end (null while none).
  std::pair<clock::SteadyTime, std::function<void()>> Kept() const {
    base::MutexLock l(mu_);
    return {kept_due_, kept_expire_};
  }

 private:
  mutable base::Mutex mu_;
  bool keeps_ GUARDED_BY(mu_) = false;
  clock::SteadyTime kept_due_ GUARDED_BY(mu_);
  std::function<void()> kept_expire_ GUARDED_BY(mu_);
  base::CondVar cv_;
  std::optional<Response> sent_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> ends_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// Answers later into `later` (once), unless it started an answer. Its end
// waits for what was posted to `later`.
class LaterRecorder final : public ResponseRecorder, public Detachable {
 public:
  Detachable* AsDetachable() override { return this; }
  ~LaterRecorder() override { later->Join(); }
  std::shared_ptr<DetachedStream> Detach() override { return nullptr; }
  std::shared_ptr<LaterAnswer> AnswerLater() override {
    if (Started() || taken_) return nullptr;
    taken_ = true;
    return later;
  }
  const std::shared_ptr<FakeLater> later = std::make_shared<FakeLater>();

 private:
  bool taken_ = false;
};

}  // namespace unicorv::base::http::testing
