/*
 * Keeps an election record in an annotation of a claim. Get must come before Update, which edits
 * the cached claim and writes it back at its cached version.
 */
#include "pkg/unicorv/provisioner/claim_lock.h"

#include <fmt/format.h>

namespace unicorv::pkg::unicorv::provisioner {

Error ProvisionPVCLock::Create(const resourcelock::LeaderElectionRecord&) {
  return Error(base::FailedPrecondition("create not allowed, PVC should already exist"));
}

std::string ProvisionPVCLock::Describe() const { return fmt::format("to provision for pvc {}/{}", ns_, name_); }

std::pair<resourcelock::LeaderElectionRecord, Error> ProvisionPVCLock::Get() {
  auto [claim, err] = api_->GetClaim(ns_, name_);
  if (err) return {{}, err};
  // Cached even when the record is missing or unreadable, so Update can still follow.
  claim_ = std::move(claim);
  const auto& a = claim_->ObjectMeta.Annotations;
  auto it = a.find(resourcelock::kLeaderElectionRecordAnnotationKey);
  // No annotation means no holder yet: an empty record, not an error.
  if (it == a.end()) return {{}, {}};
  auto r = resourcelock::DecodeRecord(it->second);
  if (!r.ok()) return {{}, Error(r.status())};
  return {*r, {}};
}

Error ProvisionPVCLock::Update(const resourcelock::LeaderElectionRecord& r) {
  if (!claim_) return Error(base::FailedPrecondition("PVC not initialized, call get first"));
  auto text = resourcelock::EncodeRecord(r);
  if (!text.ok()) return Error(text.status());
  claim_->ObjectMeta.Annotations[resourcelock::kLeaderElectionRecordAnnotationKey] = *text;
  auto [saved, err] = api_->UpdateClaim(*claim_);
  if (err) return err;
  // The saved copy carries the new version; without it the next renewal would conflict with this
  // write.
  claim_ = std::move(saved);
  return {};
}

}  // namespace unicorv::pkg::unicorv::provisioner
