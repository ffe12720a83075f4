// The audit policy at work: the first rule that matches a request gives the
// level it is audited at; no match gives "None".
#pragma once

#include <memory>
#include <string>

#include "server/apis/audit/types.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::server::audit::policy {

class Checker {
 public:
  virtual ~Checker() = default;
  virtual apis::audit::Level Level(const authorization::authorizer::Attributes& attrs) const = 0;
};

using CheckerPtr = std::shared_ptr<const Checker>;

// Keeps a copy of `policy`. Matching is exact text equality throughout ("*"
// matches only "*"), except for non-resource URL patterns ending in "*".
CheckerPtr NewChecker(const apis::audit::Policy& policy);

}  // namespace unicorv::server::audit::policy
