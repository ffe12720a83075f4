// Outcome<T, Failure>: a T or a failure of one of the kinds of Failure, a
// std::variant that holds base::Status among its kinds. For answers whose
// errors carry more than a status: the v2 client's and the v2 auth store's.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "base/status.h"

namespace unicorv::hoard::types {

namespace outcome_internal {
template <typename E, typename V>
struct IsKind;
template <typename E, typename... Kinds>
struct IsKind<E, std::variant<Kinds...>> : std::bool_constant<(std::is_same_v<E, Kinds> || ...)> {};
}  // namespace outcome_internal

template <typename T, typename Failure>
class [[nodiscard]] Outcome {
 public:
  Outcome()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Outcome(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT: implicit
  template <typename E>
    requires(outcome_internal::IsKind<E, Failure>::value && !std::is_same_v<E, base::Status>)
  Outcome(E e) : Outcome(Failure(std::move(e))) {}  // NOLINT: implicit
  Outcome(base::Status s)                           // NOLINT: implicit
      : Outcome(Failure(s.ok() ? base::Internal("Outcome constructed from an OK status") : std::move(s))) {}

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // REQUIRES: !ok().
  const Failure& failure() const { return std::get<1>(v_); }
  // Null unless the failure is of that kind.
  template <typename E>
  const E* failure_as() const {
    return ok() ? nullptr : std::get_if<E>(&failure());
  }

 private:
  std::variant<T, Failure> v_;
};

}  // namespace unicorv::hoard::types
