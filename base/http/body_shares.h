// The request bodies a server reads on its connections' loops at once,
// before their handlers: counted per owner and in total, with a part of the
// total kept for the owners that may use it (administrators, the cluster's
// own components), so the bodies that one user leaves unfinished cannot
// keep anyone else's out. A body holds its place from its admission until
// it is whole; a body that finds none is refused at once.
//
// Internal to base/http. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/http/answer_budget.h"
#include "base/shares.h"

namespace unicorv::base::http::internal {

class BodyShares {
 public:
  // Zero for a bound: none of that kind.
  BodyShares(size_t total, size_t per_owner, size_t reserve) : counts_(AnswerBudget::New(Bounds(total, per_owner, reserve))) {}

  // One body's place, given back when dropped.
  using Place = std::unique_ptr<AnswerBudget::Charge>;
  // Null when the owner's share, or the part of the whole it may use, is
  // full. Owners with the reserve are held to the whole alone (many
  // writes of the cluster's components and administrators come at once).
  Place Take(const AnswerOwner& owner) const {
    auto place = std::make_unique<AnswerBudget::Charge>(counts_, owner);
    if (!place->Take(1)) return nullptr;
    return place;
  }
  size_t held() const { return counts_->held(); }

 private:
  // One count a body: per-owner shares counted in bodies, with the small
  // room of base::ShareBounds::Fair: owners at their share (each may begin
  // its bodies and never finish them until the body's time-out) fill the
  // others' part only up to it, and the last places are for an owner with
  // one body under way. Without them the owners who fill the part at their
  // share (twelve on the API server) leave one more owner's body no place.
  static base::ShareBounds Bounds(size_t total, size_t per_owner, size_t reserve) {
    base::ShareBounds b = total > 0 && per_owner > 0
                              ? base::ShareBounds::Fair(total, per_owner, reserve)
                              : base::ShareBounds{.total = total, .per_owner = per_owner, .reserve = reserve};
    b.reserved_whole_only = true;
    return b;
  }

  const std::shared_ptr<AnswerBudget> counts_;
};

// A server's admission of bodies to be read before their handlers
// (BodyPolicy::admit), with the places they hold meanwhile.
struct BodyAdmission {
  BodyAdmission(std::function<std::optional<AnswerOwner>(ServerRequest&)> a, size_t total, size_t per_owner,
                size_t reserve, std::chrono::milliseconds timeout)
      : admit(std::move(a)), shares(total, per_owner, reserve), body_timeout(timeout) {}

  const std::function<std::optional<AnswerOwner>(ServerRequest&)> admit;
  BodyShares shares;
  const std::chrono::milliseconds body_timeout;  // 0: none of its own

  // What `admit` says of `r`; one that throws leaves the request to its
  // handler, whose own guard answers it.
  std::optional<AnswerOwner> Ask(ServerRequest& r) const {
    try {
      return admit(r);
    } catch (...) {
      return std::nullopt;
    }
  }
};

}  // namespace unicorv::base::http::internal
