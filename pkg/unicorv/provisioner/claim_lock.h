// The per-claim election lock: the lease record lives in an annotation of
// the claim itself, written at the resource version last read, so of two
// provisioners racing for one claim only one writes it.
//
// Thread safety: used by one elector's thread only.
#pragma once

#include <memory>
#include <string>

#include "client/tools/leaderelection/resourcelock/interface.h"
#include "pkg/unicorv/provisioner/api.h"

namespace unicorv::pkg::unicorv::provisioner {

namespace resourcelock = ::unicorv::client::tools::leaderelection::resourcelock;

class ProvisionPVCLock final : public resourcelock::Interface {
 public:
  ProvisionPVCLock(std::string ns, std::string name, std::shared_ptr<API> api, std::string identity)
      : ns_(std::move(ns)), name_(std::move(name)), api_(std::move(api)), identity_(std::move(identity)) {}

  // Refused: the claim must already exist.
  Error Create(const resourcelock::LeaderElectionRecord& r) override;
  std::string Describe() const override;
  std::pair<resourcelock::LeaderElectionRecord, Error> Get() override;
  std::string Identity() const override { return identity_; }
  void RecordEvent(const std::string&) override {}
  Error Update(const resourcelock::LeaderElectionRecord& r) override;

 private:
  const std::string ns_, name_;
  std::shared_ptr<API> api_;
  const std::string identity_;
  std::optional<v1::PersistentVolumeClaim> claim_;  // as last read or written
};

}  // namespace unicorv::pkg::unicorv::provisioner
