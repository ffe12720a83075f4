#include "server/registry/rest/delete.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/saturating.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/validation/validation.h"
#include "server/registry/rest/meta.h"

namespace unicorv::server::registry::rest {

namespace apierrors = ::unicorv::machinery::api::errors;

namespace {
// A deletion time `period` seconds from `base`, held to the times RFC 3339
// writes with a year of four digits: a grace period may be any count of
// seconds up to 2^63, and the sum would overflow.
metav1::Time DeletionAt(const metav1::Time& base, __int128 period) {
  constexpr int64_t kEarliest = -metav1::Time::kUnixToInternal;  // 0001-01-01T00:00:00Z
  constexpr int64_t kLatest = 253402300799;                        // 9999-12-31T23:59:59Z
  const __int128 at = std::clamp<__int128>(__int128{base.UnixSeconds()} + period, kEarliest, kLatest);
  return metav1::Time::Unix(static_cast<int64_t>(at), base.Nanos(), base.zone());
}
}  // namespace

BeforeDeleteResult BeforeDelete(const RESTDeleteStrategy& strategy, const Context& ctx, runtime::Object& obj,
                                metav1::DeleteOptions* options) {
  MetaAndKind mk = ObjectMetaAndKind(strategy, obj);
  if (mk.err) return {.err = mk.err};
  metav1::ObjectMeta& meta = *mk.meta;
  auto errs = machinery::apis::meta::v1::validation::ValidateDeleteOptions(*options);
  if (!errs.empty()) return {.err = apierrors::ToError(apierrors::NewInvalid({}, "", errs))};
  if (options->Preconditions && options->Preconditions->UID && *options->Preconditions->UID != meta.UID) {
    std::string cause = fmt::format(
        "the UID in the precondition ({}) does not match the UID in record ({}). The object might have been "
        "deleted and then recreated",
        *options->Preconditions->UID, meta.UID);
    return {.err = apierrors::ToError(
                apierrors::NewConflict(QualifiedKind(mk.kind), meta.Name, base::FailedPrecondition(cause)))};
  }
  const auto* graceful = dynamic_cast<const RESTGracefulDeleteStrategy*>(&strategy);
  if (graceful == nullptr) return {};

  if (meta.DeletionTimestamp) {
    if (!meta.DeletionGracePeriodSeconds || *meta.DeletionGracePeriodSeconds == 0) return {};
    const int64_t recorded = *meta.DeletionGracePeriodSeconds;
    if (!options->GracePeriodSeconds) {
      options->GracePeriodSeconds = recorded;
      return {.graceful_pending = true};
    }
    const int64_t requested = *options->GracePeriodSeconds;
    if (requested >= recorded) return {.graceful_pending = true};
    // Only shortening is allowed: move the deadline earlier by the difference.
    meta.DeletionTimestamp = DeletionAt(*meta.DeletionTimestamp, __int128{requested} - recorded);
    meta.DeletionGracePeriodSeconds = requested;
    return {.graceful = true};
  }

  if (!graceful->CheckGracefulDelete(ctx, obj, options)) return {};
  const int64_t period = options->GracePeriodSeconds.value_or(0);
  metav1::Time now = Now(ctx);
  meta.DeletionTimestamp = DeletionAt(now, period);
  meta.DeletionGracePeriodSeconds = period;
  // A create keeps the generation it was given: the last there is stays.
  if (meta.Generation > 0) meta.Generation = base::NextOrLast(meta.Generation);
  return {.graceful = true};
}

}  // namespace unicorv::server::registry::rest
