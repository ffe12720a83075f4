/*
 * Merges the outcomes of sync steps and turns the failed ones into a single status, with the
 * pod-level error ahead of the per-step errors.
 */
#include "pkg/corvlet/container/sync_result.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::pkg::corvlet::container {

void PodSyncResult::AddPodSyncResult(const PodSyncResult& other) {
  for (const auto& r : other.SyncResults) AddSyncResult(r);
  // Replaces rather than merges, so the last result added decides the pod-level error, even when
  // it is OK.
  SyncError = other.SyncError;
}

base::Status PodSyncResult::Error() const {
  using base::strings::Quote;
  namespace errors = ::unicorv::machinery::util::errors;
  std::vector<errors::Error> list;
  if (!SyncError.ok()) list.emplace_back(base::UnknownError(fmt::format("failed to SyncPod: {}\n", SyncError.message())));
  for (const auto& r : SyncResults) {
    // Successful steps add nothing; with no failures at all the list stays empty and the status is
    // OK.
    if (r->Error.ok()) continue;
    list.emplace_back(base::UnknownError(fmt::format("failed to {} for {} with {}: {}\n", Quote(r->Action),
                                                     Quote(r->Target), r->Error.message(), Quote(r->Message))));
  }
  return errors::NewAggregate(list).ToStatus();
}

}  // namespace unicorv::pkg::corvlet::container
