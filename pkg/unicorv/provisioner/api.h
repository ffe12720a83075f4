// The API calls of the provision controller, behind a narrow interface so
// tests can race controllers against one in-memory server.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "client/corvane/clientset.h"
#include "machinery/util/errors/errors.h"
#include "machinery/watch/watch.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::unicorv::provisioner {

namespace v1 = ::unicorv::pkg::api::v1;
using Error = ::unicorv::machinery::util::errors::Error;

class API {
 public:
  virtual ~API() = default;
  virtual std::pair<v1::PersistentVolumeClaim, Error> GetClaim(const std::string& ns, const std::string& name) = 0;
  // At the claim's resource version: a conflict when it changed meanwhile.
  virtual std::pair<v1::PersistentVolumeClaim, Error> UpdateClaim(const v1::PersistentVolumeClaim& claim) = 0;
  virtual std::pair<v1::PersistentVolume, Error> GetVolume(const std::string& name) = 0;
  virtual std::pair<v1::PersistentVolume, Error> CreateVolume(const v1::PersistentVolume& volume) = 0;
  virtual Error DeleteVolume(const std::string& name) = 0;
  // The claim's changes from its resource version (its namespace's claims,
  // selected by its name).
  virtual std::pair<std::shared_ptr<machinery::watch::Interface>, Error> WatchClaim(
      const v1::PersistentVolumeClaim& claim) = 0;
  // The claim's events of `type` and `reason` recorded from now on: listed,
  // then watched from the last one listed.
  virtual std::pair<std::shared_ptr<machinery::watch::Interface>, Error> WatchClaimEvents(
      const v1::PersistentVolumeClaim& claim, const std::string& type, const std::string& reason) = 0;
};

std::shared_ptr<API> NewClientsetAPI(std::shared_ptr<client::corvane::Clientset> cs);

}  // namespace unicorv::pkg::unicorv::provisioner
