// What every proxier implements and the rest of the service proxy programs
// against: the key of one service port, the proxier contract and the two
// change-feed receivers.
//
// Thread safety: ServicePortName is a value; implementations of the
// contracts say their own.
#pragma once

#include <compare>
#include <stop_token>
#include <string>

#include "pkg/api/types.h"

namespace unicorv::pkg::proxy {

// One port of one service: "default/web:api"; an unnamed port leaves the
// trailing colon ("default/web:").
struct ServicePortName {
  std::string Namespace;
  std::string Name;
  std::string Port;

  std::string String() const { return Namespace + "/" + Name + ":" + Port; }
  // "default/web".
  std::string NamespacedName() const { return Namespace + "/" + Name; }
  auto operator<=>(const ServicePortName&) const = default;
};

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;
  // Brings the host up to date now, or asks the proxier's loop to.
  virtual void Sync() = 0;
  // The periodic synchronisation, until `stop` is requested.
  virtual void SyncLoop(std::stop_token stop) = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual void OnServiceAdd(const api::Service& service) = 0;
  virtual void OnServiceUpdate(const api::Service& old_service, const api::Service& service) = 0;
  virtual void OnServiceDelete(const api::Service& service) = 0;
  virtual void OnServiceSynced() = 0;
};

class EndpointsHandler {
 public:
  virtual ~EndpointsHandler() = default;
  virtual void OnEndpointsAdd(const api::Endpoints& endpoints) = 0;
  virtual void OnEndpointsUpdate(const api::Endpoints& old_endpoints, const api::Endpoints& endpoints) = 0;
  virtual void OnEndpointsDelete(const api::Endpoints& endpoints) = 0;
  virtual void OnEndpointsSynced() = 0;
};

}  // namespace unicorv::pkg::proxy
