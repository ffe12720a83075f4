#include "server/registry/rest/delete.h"

#include <fmt/format.h>

#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/validation/validation.h"
#include "server/registry/rest/meta.h"

namespace unicorv::server::registry::rest {

namespace apierrors = ::unicorv::machinery::api::errors;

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
    const metav1::Time& ts = *meta.DeletionTimestamp;
    meta.DeletionTimestamp =
        metav1::Time::Unix(ts.UnixSeconds() - recorded + requested, ts.Nanos(), ts.zone());
    meta.DeletionGracePeriodSeconds = requested;
    return {.graceful = true};
  }

  if (!graceful->CheckGracefulDelete(ctx, obj, options)) return {};
  const int64_t period = options->GracePeriodSeconds.value_or(0);
  metav1::Time now = Now(ctx);
  meta.DeletionTimestamp = metav1::Time::Unix(now.UnixSeconds() + period, now.Nanos(), now.zone());
  meta.DeletionGracePeriodSeconds = period;
  if (meta.Generation > 0) meta.Generation++;
  return {.graceful = true};
}

}  // namespace unicorv::server::registry::rest
