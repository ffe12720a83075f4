#include "hoard/pkg/wait/wait.h"

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::hoard::pkg::wait {

void Notifier::Deliver(std::optional<std::any> value) {
  std::vector<Callback> subscribers;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    value_ = std::move(value);
    subscribers.swap(subscribers_);
  }
  cv_.NotifyAll();
  for (auto& cb : subscribers) cb(ClosedValue());
}

void Notifier::Subscribe(Callback cb) {
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      subscribers_.push_back(std::move(cb));
      return;
    }
  }
  cb(ClosedValue());
}

bool Notifier::Delivered() const {
  base::MutexLock lock(mu_);
  return closed_;
}

Notifier::Outcome Notifier::Wait(std::optional<Clock::time_point> deadline, const std::stop_token& stop) {
  base::MutexLock lock(mu_);
  auto done = [this]() REQUIRES(mu_) { return closed_; };
  if (deadline) {
    cv_.WaitUntil(lock, stop, *deadline, done);
  } else {
    cv_.Wait(lock, stop, done);
  }
  if (closed_) return Outcome::kDelivered;
  return stop.stop_requested() ? Outcome::kStopped : Outcome::kDeadline;
}

std::optional<std::any> Notifier::Take() {
  base::MutexLock lock(mu_);
  return std::move(value_);
}

std::shared_ptr<Notifier> List::Register(uint64_t id) {
  base::MutexLock lock(mu_);
  auto [it, inserted] = m_.try_emplace(id);
  if (!inserted) base::LogFatal("dup id {:x}", id);
  it->second = std::make_shared<Notifier>();
  return it->second;
}

void List::Trigger(uint64_t id, std::optional<std::any> value) {
  std::shared_ptr<Notifier> n;
  {
    base::MutexLock lock(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return;
    n = std::move(it->second);
    m_.erase(it);
  }
  n->Deliver(std::move(value));
}

bool List::IsRegistered(uint64_t id) {
  base::MutexLock lock(mu_);
  return m_.count(id) != 0;
}

std::shared_ptr<Notifier> TimeList::Wait(uint64_t index) {
  base::MutexLock lock(mu_);
  if (last_trigger_ >= index) {
    static const std::shared_ptr<Notifier> fired = [] {
      auto n = std::make_shared<Notifier>();
      n->Deliver(std::nullopt);
      return n;
    }();
    return fired;
  }
  auto& n = m_[index];
  if (!n) n = std::make_shared<Notifier>();
  return n;
}

void TimeList::Trigger(uint64_t index) {
  base::MutexLock lock(mu_);
  last_trigger_ = index;
  for (auto it = m_.begin(); it != m_.end() && it->first <= index;) {
    it->second->Deliver(std::nullopt);
    it = m_.erase(it);
  }
}

}  // namespace unicorv::hoard::pkg::wait
