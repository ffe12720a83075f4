// Brings one stored role or binding into line with an expected one without
// throwing away what administrators added: a missing object is created, a
// role gains the permissions it lacks, a binding the subjects it lacks, and
// both gain the expected labels and annotations (stored values win). A
// binding that points at another role is replaced in one write, so it is
// never absent in between. An object annotated
// "rbac.authorization.corvane.internal/autoupdate" = "false" is reported
// and left alone.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machinery/util/errors/errors.h"
#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::registry::rbac::reconciliation {

namespace api = ::unicorv::pkg::apis::rbac;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using Error = ::unicorv::machinery::util::errors::Error;

inline constexpr char kProtectAnnotation[] = "rbac.authorization.corvane.internal/autoupdate";

enum class Operation { kCreate, kUpdate, kRecreate, kNone };
const char* OperationName(Operation op);

// A role or cluster role (namespace empty).
struct RuleOwner {
  metav1::ObjectMeta meta;
  std::vector<api::PolicyRule> rules;
};
// A role binding or cluster role binding (namespace empty).
struct Binding {
  metav1::ObjectMeta meta;
  std::vector<api::Subject> subjects;
  api::RoleRef role_ref;
};

RuleOwner FromRole(const api::Role& r);
RuleOwner FromClusterRole(const api::ClusterRole& r);
Binding FromRoleBinding(const api::RoleBinding& b);
Binding FromClusterRoleBinding(const api::ClusterRoleBinding& b);

class RuleOwnerModifier {
 public:
  virtual ~RuleOwnerModifier() = default;
  virtual std::pair<RuleOwner, Error> Get(const std::string& ns, const std::string& name) const = 0;
  virtual std::pair<RuleOwner, Error> Create(const RuleOwner& r) const = 0;
  virtual std::pair<RuleOwner, Error> Update(const RuleOwner& r) const = 0;
};

class RoleBindingModifier {
 public:
  virtual ~RoleBindingModifier() = default;
  virtual std::pair<Binding, Error> Get(const std::string& ns, const std::string& name) const = 0;
  virtual std::pair<Binding, Error> Create(const Binding& b) const = 0;
  virtual std::pair<Binding, Error> Update(const Binding& b) const = 0;
  // Puts `b` in place of the stored binding of the same name, in one write,
  // when that binding still has `uid` (Conflict otherwise, NotFound when it
  // is gone).
  virtual std::pair<Binding, Error> Replace(const Binding& b, const std::string& uid) const = 0;
};

struct RoleResult {
  RuleOwner role;
  std::vector<api::PolicyRule> missing_rules, extra_rules;
  Operation operation = Operation::kNone;
  bool is_protected = false;
};
struct BindingResult {
  Binding binding;
  std::vector<api::Subject> missing_subjects, extra_subjects;
  Operation operation = Operation::kNone;
  bool is_protected = false;
};

struct ReconcileRoleOptions {
  RuleOwner role;
  bool confirm = false;  // false: a dry run
  bool remove_extra_permissions = false;
  const RuleOwnerModifier* client = nullptr;
  std::pair<RoleResult, Error> Run() const;
};
struct ReconcileRoleBindingOptions {
  Binding binding;
  bool confirm = false;
  bool remove_extra_subjects = false;
  const RoleBindingModifier* client = nullptr;
  std::pair<BindingResult, Error> Run() const;
};

// The computations alone, no request.
RoleResult ComputeReconciledRole(const RuleOwner& stored, const RuleOwner& expected, bool remove_extra);
BindingResult ComputeReconciledRoleBinding(const Binding& stored, const Binding& expected, bool remove_extra);

// Later maps win.
std::map<std::string, std::string> Merge(const std::map<std::string, std::string>& a,
                                         const std::map<std::string, std::string>& b);
// (in a but not b, in b but not a), each once, in list order.
std::pair<std::vector<api::Subject>, std::vector<api::Subject>> DiffSubjectLists(const std::vector<api::Subject>& a,
                                                                                  const std::vector<api::Subject>& b);

}  // namespace unicorv::pkg::registry::rbac::reconciliation
