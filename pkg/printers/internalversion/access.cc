// Rows of the access-control and certificate kinds.
#include <fmt/format.h>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/apis/certificates/types.h"
#include "pkg/apis/rbac/helpers.h"
#include "pkg/apis/rbac/types.h"
#include "pkg/printers/internalversion/line.h"

namespace unicorv::pkg::printers::internalversion {

namespace rbac = ::unicorv::pkg::apis::rbac;
namespace certificates = ::unicorv::pkg::apis::certificates;

namespace {

// Users, groups and service accounts ("namespace/name") of the subjects;
// subjects of other kinds have no cell.
std::vector<std::string> SubjectCells(const std::vector<rbac::Subject>& subjects) {
  const rbac::SubjectStrings s = rbac::SubjectsStrings(subjects);
  return {base::strings::Join(s.users, ", "), base::strings::Join(s.groups, ", "),
          base::strings::Join(s.service_accounts, ", ")};
}

}  // namespace

base::Result<std::string> CSRCondition(const certificates::CertificateSigningRequest& csr) {
  bool approved = false, denied = false;
  for (const auto& c : csr.Status.Conditions) {
    if (c.Type == "Approved") {
      approved = true;
    } else if (c.Type == "Denied") {
      denied = true;
    } else {
      return base::InvalidArgument(fmt::format("unknown csr condition {{{} {} {} {}}}", base::strings::Quote(c.Type),
                                               base::strings::Quote(c.Reason), base::strings::Quote(c.Message),
                                               base::strings::Quote(c.LastUpdateTime.String())));
    }
  }
  std::string cell = denied ? "Denied" : approved ? "Approved" : "Pending";
  if (!csr.Status.Certificate.data.empty()) cell += ",Issued";
  return cell;
}

void AddAccessHandlers(HumanReadablePrinter& p) {
  Register<rbac::Role, rbac::RoleList>(p, "rbac", {"NAME", "AGE"}, {},
                                       [](const rbac::Role& r, std::string& out, const PrintOptions& o) -> Error {
                                         return PrintObjectMeta(r.ObjectMeta, out, o, true);
                                       });
  Register<rbac::ClusterRole, rbac::ClusterRoleList>(
      p, "rbac", {"NAME", "AGE"}, {}, [](const rbac::ClusterRole& r, std::string& out, const PrintOptions& o) -> Error {
        if (Error err = NotNamespaced(o, "clusterRole")) return err;
        return PrintObjectMeta(r.ObjectMeta, out, o, false);
      });
  const std::vector<std::string> kBindingWide = {"ROLE", "USERS", "GROUPS", "SERVICEACCOUNTS"};
  Register<rbac::RoleBinding, rbac::RoleBindingList>(
      p, "rbac", {"NAME", "AGE"}, kBindingWide,
      [](const rbac::RoleBinding& b, std::string& out, const PrintOptions& o) -> Error {
        auto wide = SubjectCells(b.Subjects);
        wide.insert(wide.begin(), b.RoleRef.Kind + "/" + b.RoleRef.Name);
        Write(out, b.ObjectMeta, o, {.cells = {NameCell(b.ObjectMeta, o), Age(b.ObjectMeta)}, .wide = wide});
        return {};
      });
  Register<rbac::ClusterRoleBinding, rbac::ClusterRoleBindingList>(
      p, "rbac", {"NAME", "AGE"}, kBindingWide,
      [](const rbac::ClusterRoleBinding& b, std::string& out, const PrintOptions& o) -> Error {
        if (Error err = NotNamespaced(o, "clusterRoleBinding")) return err;
        auto wide = SubjectCells(b.Subjects);
        wide.insert(wide.begin(), b.RoleRef.Name);
        Write(out, b.ObjectMeta, o,
              {.namespaced = false, .cells = {NameCell(b.ObjectMeta, o), Age(b.ObjectMeta)}, .wide = wide});
        return {};
      });
  Register<certificates::CertificateSigningRequest, certificates::CertificateSigningRequestList>(
      p, "certificates", {"NAME", "AGE", "REQUESTOR", "CONDITION"}, {},
      [](const certificates::CertificateSigningRequest& csr, std::string& out, const PrintOptions& o) -> Error {
        auto cond = CSRCondition(csr);
        if (!cond.ok()) return Error(cond.status());
        Write(out, csr.ObjectMeta, o,
              {.namespaced = false,
               .cells = {NameCell(csr.ObjectMeta, o), Age(csr.ObjectMeta), csr.Spec.Username, *cond}});
        return {};
      });
}

}  // namespace unicorv::pkg::printers::internalversion
