// A scripted list-watch for the cache's tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/tools/cache/listwatch.h"
#include "client/tools/cache/reflector.h"
#include "client/tools/cache/test_objects.h"
#include "machinery/watch/queue.h"

namespace unicorv::client::tools::cache::testing {

using machinery::watch::Event;

class FakeWatch final : public machinery::watch::Interface {
 public:
  machinery::watch::Queue<Event>& ResultChan() override { return q_; }
  void Stop() override { q_.Close(); }
  void Send(std::string_view type, ObjectRef obj) {
    q_.Put(Event{std::string(type), std::const_pointer_cast<runtime::Object>(std::move(obj))});
  }

 private:
  machinery::watch::Queue<Event> q_{64};
};

// Counts calls and lets a test wait for a condition on them.
struct Record {
  base::Mutex mu;
  base::CondVar cv;
  int lists = 0;
  std::vector<std::string> watch_versions;
  std::vector<std::string> writes;  // "Add:name" ...
  int resyncs = 0;

  // Waits for `pred`, at most a minute: a test that would hang fails
  // instead, naming what it waited for.
  template <typename P>
  ::testing::AssertionResult WaitFor(std::string_view what, P pred) {
    base::MutexLock l(mu);
    if (cv.WaitFor(l, kWaitLimit, [&] { return pred(*this); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << what << " within " << kWaitLimit.count() << " s";
  }
  static constexpr std::chrono::seconds kWaitLimit{60};
  void Note(const std::function<void(Record&)>& f) {
    base::MutexLock l(mu);
    f(*this);
    cv.NotifyAll();
  }
};

// Waits until at least `n` timers of `clock` are armed, at most a minute.
inline ::testing::AssertionResult Armed(const base::clock::FakeClock& clock, size_t n, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + Record::kWaitLimit;
  while (clock.Waiters() < n) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "no " << what << " armed within " << Record::kWaitLimit.count()
                                           << " s (" << clock.Waiters() << " of " << n << " timers)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

// Lists a fixed list; each watch call takes the next scripted answer.
class FakeListWatch final : public ListerWatcher {
 public:
  FakeListWatch(Record* r, std::vector<ObjectRef> items, std::string rv) : r_(r), items_(std::move(items)), rv_(std::move(rv)) {}
  void Script(WatchPtr w) {
    base::MutexLock l(mu_);
    script_.push_back({std::move(w), {}});
  }
  // What the next lists answer.
  void SetItems(std::vector<ObjectRef> items, std::string rv) {
    base::MutexLock l(mu_);
    items_ = std::move(items);
    rv_ = std::move(rv);
  }
  void ScriptError(base::Status s) {
    base::MutexLock l(mu_);
    script_.push_back({nullptr, std::move(s)});
  }

  std::pair<runtime::ObjectPtr, Error> List(const metav1::ListOptions& o) override {
    if (reflector_options) {
      EXPECT_EQ(o.ResourceVersion, "0");
    }
    pkg::api::v1::PodList list;
    {
      base::MutexLock l(mu_);
      list.ListMeta.ResourceVersion = rv_;
      for (const auto& p : items_) list.Items.push_back(*p->As<pkg::api::v1::Pod>());
    }
    r_->Note([](Record& r) { ++r.lists; });
    return {runtime::MakeObject(std::move(list)), {}};
  }

  std::pair<WatchPtr, Error> Watch(const metav1::ListOptions& o) override {
    if (reflector_options) {
      EXPECT_GE(o.TimeoutSeconds.value_or(0), 300);
      EXPECT_LT(o.TimeoutSeconds.value_or(0), 600);
    }
    std::pair<WatchPtr, base::Status> next;
    {
      base::MutexLock l(mu_);
      if (script_.empty()) {
        next.second = base::Status(kErrConnectionRefused);  // nothing scripted: refused
      } else {
        next = script_.front();
        script_.pop_front();
      }
    }
    r_->Note([&](Record& r) { r.watch_versions.push_back(o.ResourceVersion); });
    if (!next.second.ok()) return {nullptr, next.second};
    if (before_watch_answer) before_watch_answer();
    return {next.first, {}};
  }

  // Expect the options a reflector sends.
  bool reflector_options = true;
  // Runs before a scripted watch is handed back (on the caller's thread).
  std::function<void()> before_watch_answer;

 private:
  Record* r_;
  base::Mutex mu_;
  std::vector<ObjectRef> items_ GUARDED_BY(mu_);
  std::string rv_ GUARDED_BY(mu_);
  std::deque<std::pair<WatchPtr, base::Status>> script_ GUARDED_BY(mu_);
};

}  // namespace unicorv::client::tools::cache::testing
