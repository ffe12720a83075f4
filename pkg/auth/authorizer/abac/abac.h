// Attribute-based authorization: a policy file of rules, one JSON rule a
// line; a request is allowed when some rule's subject (user or group),
// read-only flag and resource (API group, resource, namespace) or
// non-resource path all match it.
//
// Thread safety: the rule list is read-only after loading.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/apis/abac/types.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::pkg::auth::authorizer::abac {

namespace authz = server::authorization::authorizer;
using PolicyList = std::vector<apis::abac::Policy>;

// Whether one rule matches the request.
bool Matches(const apis::abac::Policy& p, const authz::Attributes& a);

class PolicyAuthorizer final : public authz::Authorizer {
 public:
  explicit PolicyAuthorizer(PolicyList policies) : policies_(std::move(policies)) {}
  authz::Decision Authorize(const server::endpoints::request::Context& ctx,
                            const authz::Attributes& a) const override;
  const PolicyList& Policies() const { return policies_; }

 private:
  const PolicyList policies_;
};

// Reads the file: blank lines and lines starting with "#" are skipped; a
// line without a version is read as a "v0" rule (and a warning says the
// file holds such rules); a line that is no rule fails the load with its
// line number.
base::Result<std::shared_ptr<const PolicyAuthorizer>> NewFromFile(const std::string& path);

}  // namespace unicorv::pkg::auth::authorizer::abac
