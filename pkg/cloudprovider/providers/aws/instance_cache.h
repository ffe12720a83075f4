// A snapshot of every instance of the cluster, shared by the load-balancer
// passes: each caller says how old a snapshot it accepts and which
// instances it must hold, and lists again only when the snapshot falls
// short. A listing that started before the stored one's never replaces it.
//
// Thread safety: the lock guards only the stored snapshot; listings run
// outside it, so two may overlap. Snapshots never change once made.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::pkg::cloudprovider::aws {

struct Ec2Instance;

struct CacheCriteria {
  base::clock::Duration MaxAge{};         // zero or less: any age
  std::vector<std::string> HasInstances;  // instance IDs it must hold
};

struct InstancesSnapshot {
  base::clock::Time timestamp;  // taken just before the listing was asked for
  std::map<std::string, std::shared_ptr<const Ec2Instance>> instances;

  bool MeetsCriteria(const CacheCriteria& criteria, base::clock::Time now) const;
  // The snapshot's records of those of `ids` it has.
  std::map<std::string, std::shared_ptr<const Ec2Instance>> FindInstances(const std::vector<std::string>& ids) const;
};

class InstanceCache {
 public:
  using Lister = std::function<base::Result<std::vector<Ec2Instance>>()>;
  InstanceCache(Lister list, base::clock::Clock* clock) : list_(std::move(list)), clock_(clock) {}

  base::Result<std::shared_ptr<const InstancesSnapshot>> DescribeAllInstancesCached(const CacheCriteria& criteria);
  base::Result<std::shared_ptr<const InstancesSnapshot>> DescribeAllInstancesUncached();
  std::shared_ptr<const InstancesSnapshot> GetSnapshot() const;

 private:
  const Lister list_;
  base::clock::Clock* const clock_;
  mutable base::Mutex mu_;
  std::shared_ptr<const InstancesSnapshot> snapshot_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::aws
