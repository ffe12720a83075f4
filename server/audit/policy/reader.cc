/*
 * Turns a policy file into a validated internal policy by reading, decoding and validating it,
 * where the first step that fails ends the call with an error status. Decoding goes through the
 * audit package's shared codecs, so a caller supplies nothing but the path.
 */
#include "server/audit/policy/reader.h"

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/validation/field/field.h"
#include "server/apis/audit/v1alpha1/register.h"
#include "server/apis/audit/validation/validation.h"
#include "server/audit/scheme.h"

namespace unicorv::server::audit::policy {

namespace auditinternal = apis::audit;
using base::strings::Quote;

base::Result<auditinternal::Policy> LoadPolicyFromFile(const std::string& path) {
  if (path.empty()) return base::InvalidArgument("file path not specified");
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    return base::InvalidArgument(fmt::format("failed to read file path {}: {}", Quote(path), data.status().message()));
  }
  auto decoded = Codecs().UniversalDecoder({apis::audit::v1alpha1::SchemeGroupVersion()})->Decode(*data, nullptr, nullptr);
  if (!decoded.ok()) {
    return base::InvalidArgument(fmt::format("failed decoding file {}: {}", Quote(path), decoded.status().message()));
  }
  // Decoding may succeed and still give no object or one of another type, so the type is checked
  // before use and the error names what was found.
  const auto* p = decoded->object ? decoded->object->As<auditinternal::Policy>() : nullptr;
  if (!p) {
    return base::InvalidArgument(fmt::format("failed decoding file {}: {} is not a Policy", Quote(path),
                                             decoded->object ? decoded->object->TypeName() : "<nil>"));
  }
  // A copy, since p points into decoded, which ends with this call.
  auditinternal::Policy policy = *p;
  if (auto errs = apis::audit::validation::ValidatePolicy(policy); !errs.empty()) {
    return machinery::util::validation::field::ToAggregate(errs).ToStatus();
  }
  UNICORV_V(4)("Loaded {} audit policy rules from file {}", policy.Rules.size(), path);
  return policy;
}

}  // namespace unicorv::server::audit::policy
