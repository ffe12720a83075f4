// Context: cancellation and an optional deadline that flow from a parent to
// its children, the way every call of the store client is bounded.
//
// A Context is a cheap shared handle. Cancelling a parent cancels every child;
// a child never cancels its parent. Err() is OK while the context runs, then
// Cancelled("context canceled") or DeadlineExceeded("context deadline
// exceeded").
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/executor.h"
#include "base/status.h"

namespace unicorv::hoard::clientv3 {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that never ends (the same as Background()).
  Context();
  static Context Background();
  // A root that ends only when the returned cancel runs: WithCancel of a
  // Background() without the parent nothing else could end.
  static std::pair<Context, std::function<void()>> Cancellable();
  // A child that ends when `parent` ends or when the returned cancel runs.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `timeout` from now.
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  // OK while running; the reason once ended.
  base::Status Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;

  // Waits until the context ends or `d` passes; returns true when it ended.
  bool WaitFor(Clock::duration d) const;
  void Wait() const;

  // Runs `f` once when the context ends (at once when it has ended). The
  // returned handle removes the callback when destroyed.
  class Callback;
  std::unique_ptr<Callback> OnDone(std::function<void()> f) const;

  // This context, with the answers of the writes made under the copy made
  // by the member in this process on `on` (a line of the caller's own)
  // instead of its apply stage; a member over a connection ignores it.
  // Its children do not inherit it.
  Context AnsweredOn(std::shared_ptr<base::Executor> on) const {
    Context c = *this;
    c.answer_on_ = std::move(on);
    return c;
  }
  const std::shared_ptr<base::Executor>& AnswerOn() const { return answer_on_; }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  std::shared_ptr<base::Executor> answer_on_;
};

class Context::Callback {
 public:
  Callback(std::weak_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  ~Callback();
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

 private:
  std::weak_ptr<State> s_;
  uint64_t id_;
};

}  // namespace unicorv::hoard::clientv3
