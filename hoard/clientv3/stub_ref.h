// StubRef: a service stub the client's API members call through, either a
// fixed one (tests, single channels) or one picked at each call (the
// client's balanced connection).
#pragma once

#include <functional>
#include <memory>

namespace unicorv::hoard::clientv3 {

// A stub reached either directly (tests, single channels) or through a pick
// made at each call.
template <class Stub>
class StubRef {
 public:
  StubRef() = default;
  StubRef(std::shared_ptr<Stub> fixed) : fixed_(std::move(fixed)) {}  // NOLINT: implicit by design
  template <class U>
  StubRef(std::unique_ptr<U> fixed) : fixed_(std::move(fixed)) {}  // NOLINT: implicit by design
  explicit StubRef(std::function<std::shared_ptr<Stub>()> pick) : pick_(std::move(pick)) {}

  std::shared_ptr<Stub> Get() const { return pick_ ? pick_() : fixed_; }
  // The stub stays alive for the whole call expression.
  std::shared_ptr<Stub> operator->() const { return Get(); }
  explicit operator bool() const { return pick_ || fixed_; }

 private:
  std::shared_ptr<Stub> fixed_;
  std::function<std::shared_ptr<Stub>()> pick_;
};

}  // namespace unicorv::hoard::clientv3
