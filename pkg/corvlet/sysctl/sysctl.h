// Admission of the kernel parameters pods ask for in their annotations:
// the runtime must support them, and each must be on the whitelist for its
// annotation and belong to a kernel namespace the pod does not share with
// the host.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/lifecycle/admission.h"

namespace unicorv::pkg::corvlet::sysctl {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr char kSysctlsAnnotation[] = "security.alpha.corvane.internal/sysctls";
inline constexpr char kUnsafeSysctlsAnnotation[] = "security.alpha.corvane.internal/unsafe-sysctls";

// "ipc", "net", or "" when the sysctl is not namespaced.
std::string NamespacedBy(std::string_view name);
const std::vector<std::string>& SafeSysctlWhitelist();

class Whitelist final : public lifecycle::PodAdmitHandler {
 public:
  // Patterns are names or prefixes ending in "*", each namespaced.
  static base::Result<std::shared_ptr<Whitelist>> New(const std::vector<std::string>& patterns,
                                                      std::string annotation_key);
  lifecycle::PodAdmitResult Admit(const lifecycle::PodAdmitAttributes& attrs) override;
  base::Status Validate(const std::string& name, bool host_net, bool host_ipc) const;

 private:
  std::map<std::string, std::string> sysctls_, prefixes_;
  std::string annotation_key_;
};

// Refuses every pod with sysctls unless the runtime can set them; decided
// once from the runtime's version.
class RuntimeAdmitHandler final : public lifecycle::PodAdmitHandler {
 public:
  static base::Result<std::shared_ptr<RuntimeAdmitHandler>> New(container::Runtime& runtime);
  explicit RuntimeAdmitHandler(lifecycle::PodAdmitResult result) : result_(std::move(result)) {}
  lifecycle::PodAdmitResult Admit(const lifecycle::PodAdmitAttributes& attrs) override;

 private:
  lifecycle::PodAdmitResult result_;
};

}  // namespace unicorv::pkg::corvlet::sysctl
