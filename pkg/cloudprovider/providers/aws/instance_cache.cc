/*
 * Keeps the latest listing of the cluster's instances and replaces it when it no longer satisfies
 * a caller. A cached request takes the stored snapshot, tests it against the caller's criteria,
 * and falls through to a new listing when there is none or the test fails. Snapshots are shared by
 * pointer, so one that a caller still holds stays usable after a newer one takes its place.
 */
#include "pkg/cloudprovider/providers/aws/instance_cache.h"

#include "base/log.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/cloudprovider/providers/aws/aws.h"

namespace unicorv::pkg::cloudprovider::aws {

bool InstancesSnapshot::MeetsCriteria(const CacheCriteria& criteria, base::clock::Time now) const {
  // An age equal to MaxAge still passes; with a limit of 10 s, a snapshot 11 s old fails.
  if (criteria.MaxAge > base::clock::Duration::zero() && now - timestamp > criteria.MaxAge) {
    UNICORV_V(6)("instanceCache snapshot cannot be used as is older than MaxAge={}",
                 machinery::apis::meta::v1::Duration{
                     std::chrono::duration_cast<std::chrono::nanoseconds>(criteria.MaxAge).count()}
                     .String());
    return false;
  }
  for (const auto& id : criteria.HasInstances) {
    if (!instances.contains(id)) {
      UNICORV_V(6)("instanceCache snapshot cannot be used as does not contain instance {}", id);
      return false;
    }
  }
  return true;
}

std::map<std::string, std::shared_ptr<const Ec2Instance>> InstancesSnapshot::FindInstances(
    const std::vector<std::string>& ids) const {
  std::map<std::string, std::shared_ptr<const Ec2Instance>> out;
  for (const auto& id : ids) {
    if (auto it = instances.find(id); it != instances.end()) out.emplace(id, it->second);
  }
  return out;
}

base::Result<std::shared_ptr<const InstancesSnapshot>> InstanceCache::DescribeAllInstancesUncached() {
  const base::clock::Time now = clock_->Now();
  UNICORV_V(4)("EC2 DescribeInstances - fetching all instances");
  // A failed listing returns here, before the store below, so the previous snapshot stays in use.
  UNICORV_ASSIGN_OR_RETURN(auto listed, list_());
  auto snapshot = std::make_shared<InstancesSnapshot>();
  snapshot->timestamp = now;
  for (auto& in : listed) {
    // The ID is copied out first because the record is moved from on the next line.
    std::string id = in.InstanceId;
    snapshot->instances[id] = std::make_shared<const Ec2Instance>(std::move(in));
  }
  base::MutexLock l(mu_);
  // Equal timestamps replace the stored snapshot. The caller gets its own listing back even when
  // that is not stored.
  if (snapshot_ && snapshot->timestamp < snapshot_->timestamp) {
    base::LogInfo("Not caching concurrent AWS DescribeInstances results");
  } else {
    snapshot_ = snapshot;
  }
  return std::shared_ptr<const InstancesSnapshot>(std::move(snapshot));
}

base::Result<std::shared_ptr<const InstancesSnapshot>> InstanceCache::DescribeAllInstancesCached(
    const CacheCriteria& criteria) {
  if (auto snapshot = GetSnapshot(); snapshot && snapshot->MeetsCriteria(criteria, clock_->Now())) {
    UNICORV_V(6)("EC2 DescribeInstances - using cached results");
    return snapshot;
  }
  return DescribeAllInstancesUncached();
}

std::shared_ptr<const InstancesSnapshot> InstanceCache::GetSnapshot() const {
  base::MutexLock l(mu_);
  return snapshot_;
}

}  // namespace unicorv::pkg::cloudprovider::aws
