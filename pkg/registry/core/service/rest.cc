#include "pkg/registry/core/service/rest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "base/log.h"
#include "machinery/util/net/http.h"
#include "machinery/util/rand/rand.h"
#include "pkg/registry/core/corestore/target.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/register.h"
#include "pkg/api/validation/services.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"
#include "pkg/registry/core/service/strategy.h"
#include "server/registry/rest/create.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::service {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace field = ::unicorv::machinery::util::validation::field;
namespace runtime = ::unicorv::machinery::runtime;
namespace net = ::unicorv::machinery::util::net;
using rest::Error;

namespace {

const apierrors::QualifiedResource kServiceKind{"", "Service"};

Error Invalid(const std::string& name, field::ErrorList errs) {
  return apierrors::ToError(apierrors::NewInvalid(kServiceKind, name, errs));
}

Error InvalidField(const std::string& name, const field::Path& path, field::BadValue value,
                   const std::string& detail) {
  return Invalid(name, {field::Invalid(path, std::move(value), detail)});
}

Error Internal(std::string message) {
  return apierrors::ToError(apierrors::NewInternalError(base::Internal(std::move(message))));
}

bool HasAddress(const std::string& ip) { return !ip.empty() && ip != "None"; }

bool HealthChecksOn() { return pkg::features::ProcessFeatureGate().Enabled(pkg::features::kExternalTrafficLocalOnly); }

bool Contains(const std::vector<int64_t>& list, int64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Gives an address back on every way out unless disarmed.
class AddressRelease {
 public:
  explicit AddressRelease(ipallocator::Range& range) : range_(range) {}
  ~AddressRelease() {
    if (!ip_.empty()) {
      if (auto ip = net::ParseIP(ip_)) (void)range_.Release(*ip);
    }
  }
  void Arm(std::string ip) { ip_ = std::move(ip); }
  void Disarm() { ip_.clear(); }

 private:
  ipallocator::Range& range_;
  std::string ip_;
};

int32_t FindRequestedNodePort(int32_t port, const std::vector<api::ServicePort>& ports) {
  for (const api::ServicePort& p : ports) {
    if (p.Port == port && p.NodePort != 0) return p.NodePort;
  }
  return 0;
}

// Takes the health-check node port the service asks for, or a new one,
// through the request's port operation.
Error AllocateHealthCheckNodePort(portallocator::PortAllocationOperation& op, api::Service& svc) {
  const int32_t requested = api::helper::GetServiceHealthCheckNodePort(svc);
  if (requested != 0) {
    if (Error err = op.Allocate(requested)) {
      return base::Internal(fmt::format("failed to allocate requested HealthCheck NodePort {}: {}", requested,
                                        err.Text()));
    }
    base::LogInfo("Reserved user requested nodePort: {}", requested);
    return {};
  }
  auto [port, err] = op.AllocateNext();
  if (err) return base::Internal(fmt::format("failed to allocate a HealthCheck NodePort {}: {}", port, err.Text()));
  api::helper::SetServiceHealthCheckNodePort(&svc, static_cast<int32_t>(port));
  base::LogInfo("Reserved allocated nodePort: {}", port);
  return {};
}

}  // namespace

bool ShouldAssignNodePorts(const api::Service& svc) {
  if (svc.Spec.Type == "NodePort" || svc.Spec.Type == "LoadBalancer") return true;
  if (svc.Spec.Type == "ClusterIP" || svc.Spec.Type == "ExternalName") return false;
  base::LogError("Unknown service type: {}", svc.Spec.Type);
  return false;
}

std::vector<int64_t> CollectServiceNodePorts(const api::Service& svc) {
  std::vector<int64_t> out;
  for (const api::ServicePort& p : svc.Spec.Ports) {
    if (p.NodePort != 0) out.push_back(p.NodePort);
  }
  return out;
}

REST::REST(std::shared_ptr<const rest::StandardStorage> registry, std::shared_ptr<const rest::Exporter> exporter,
           std::shared_ptr<const rest::StandardStorage> endpoints, std::shared_ptr<ipallocator::Range> service_ips,
           std::shared_ptr<portallocator::PortAllocator> node_ports,
           std::shared_ptr<net::RoundTripper> proxy_transport)
    : registry_(std::move(registry)),
      exporter_(std::move(exporter)),
      endpoints_(endpoint::NewRegistry(std::move(endpoints))),
      service_ips_(std::move(service_ips)),
      node_ports_(std::move(node_ports)),
      proxy_transport_(std::move(proxy_transport)) {}

rest::ObjectPtr REST::New() const { return runtime::MakeObject(api::Service{}); }
rest::ObjectPtr REST::NewList() const { return runtime::MakeObject(api::ServiceList{}); }

rest::ObjectResult REST::Get(const rest::Context& ctx, const std::string& name,
                             const metav1::GetOptions& options) const {
  return registry_->Get(ctx, name, options);
}

rest::ObjectResult REST::List(const rest::Context& ctx, const metainternalversion::ListOptions* options) const {
  return registry_->List(ctx, options);
}

std::pair<rest::WatchPtr, Error> REST::Watch(const rest::Context& ctx,
                                             const metainternalversion::ListOptions* options) const {
  return registry_->Watch(ctx, options);
}

rest::ObjectResult REST::Export(const rest::Context& ctx, const std::string& name,
                                const metav1::ExportOptions& options) const {
  return exporter_->Export(ctx, name, options);
}

rest::ObjectResult REST::Create(const rest::Context& ctx, const rest::ObjectPtr& obj, bool) const {
  api::Service* svc = obj ? obj->As<api::Service>() : nullptr;
  if (svc == nullptr) return {nullptr, apierrors::ToError(apierrors::NewBadRequest("not a Service object"))};
  if (Error err = rest::BeforeCreate(*Strategy(), ctx, *obj)) return {nullptr, err};
  const std::string& name = svc->ObjectMeta.Name;

  AddressRelease ip_release(*service_ips_);
  if (svc->Spec.Type != "ExternalName" && svc->Spec.ClusterIP.empty()) {
    auto [ip, err] = service_ips_->AllocateNext();
    if (err) return {nullptr, Internal(fmt::format("failed to allocate a serviceIP: {}", err.Text()))};
    svc->Spec.ClusterIP = ip.to_string();
    ip_release.Arm(svc->Spec.ClusterIP);
  } else if (HasAddress(svc->Spec.ClusterIP)) {
    auto ip = net::ParseIP(svc->Spec.ClusterIP);
    Error err = ip ? service_ips_->Allocate(*ip) : Error(base::Status(ipallocator::kErrNotInRange));
    if (err) {
      return {nullptr, InvalidField(name, field::NewPath("spec", "clusterIP"), svc->Spec.ClusterIP, err.Text())};
    }
    ip_release.Arm(svc->Spec.ClusterIP);
  }

  portallocator::PortAllocationOperation op(node_ports_);
  const bool assign = ShouldAssignNodePorts(*svc);
  std::map<int32_t, int32_t> given;  // service port -> node port of this request
  for (size_t i = 0; i < svc->Spec.Ports.size(); i++) {
    api::ServicePort& p = svc->Spec.Ports[i];
    const field::Path path = field::NewPath("spec", "ports").Index(static_cast<int>(i)).Child("nodePort");
    if (auto it = given.find(p.Port); it != given.end()) {
      if (p.NodePort == 0) {
        p.NodePort = it->second;
      } else if (p.NodePort != it->second) {
        if (Error err = op.Allocate(p.NodePort)) {
          return {nullptr, InvalidField(name, path, p.NodePort, err.Text())};
        }
      }
      continue;
    }
    const int32_t np = FindRequestedNodePort(p.Port, svc->Spec.Ports);
    if (np != 0) {
      if (Error err = op.Allocate(np)) return {nullptr, InvalidField(name, path, np, err.Text())};
      p.NodePort = np;
      given[p.Port] = np;
    } else if (assign) {
      auto [port, err] = op.AllocateNext();
      if (err) return {nullptr, Internal(fmt::format("failed to allocate a nodePort: {}", err.Text()))};
      p.NodePort = static_cast<int32_t>(port);
      given[p.Port] = p.NodePort;
    }
  }

  if (HealthChecksOn()) {
    if (api::helper::NeedsHealthCheck(*svc)) {
      if (Error err = AllocateHealthCheckNodePort(op, *svc)) return {nullptr, Internal(err.Text())};
    }
    if (auto errs = api::validation::ValidateServiceExternalTrafficFieldsCombination(*svc); !errs.empty()) {
      return {nullptr, Invalid(name, errs)};
    }
  }

  auto [out, err] = registry_->Create(ctx, obj, false);
  if (err) return {nullptr, rest::CheckGeneratedNameError(*Strategy(), err, *obj)};
  op.Commit();
  ip_release.Disarm();
  return {out, {}};
}

// One update of a service on its way: what it took is given back unless
// the store took the update; what it gave up is released once it did.
struct REST::PendingUpdate {
  PendingUpdate(ipallocator::Range& ips, std::shared_ptr<portallocator::PortAllocator> ports)
      : ip_release(std::in_place, ips), op(std::in_place, std::move(ports)) {}
  std::optional<AddressRelease> ip_release;
  std::optional<portallocator::PortAllocationOperation> op;
  std::string release_ip_on_commit;
  // Gives back what was not committed, before the update is answered.
  void End() {
    op.reset();
    ip_release.reset();
  }
};

rest::ObjectResult REST::PrepareUpdate(const rest::Context& ctx, const rest::ObjectPtr& old_obj,
                                       const rest::UpdatedObjectInfo& info, PendingUpdate& pending) const {
  auto [new_obj, uerr] = info.UpdatedObject(ctx, old_obj);
  if (uerr) return {nullptr, uerr};
  const api::Service& old = *old_obj->As<api::Service>();
  api::Service* svc = new_obj ? new_obj->As<api::Service>() : nullptr;
  if (svc == nullptr) return {nullptr, apierrors::ToError(apierrors::NewBadRequest("not a Service object"))};
  if (!rest::ValidNamespace(ctx, svc->ObjectMeta)) {
    return {nullptr,
            apierrors::ToError(apierrors::NewConflict(
                {"", "services"}, svc->ObjectMeta.Namespace,
                base::InvalidArgument("Service.Namespace does not match the provided context")))};
  }
  api::Service old_copy = old;
  if (auto errs = api::validation::ValidateServiceUpdate(*svc, old_copy); !errs.empty()) {
    return {nullptr, Invalid(svc->ObjectMeta.Name, errs)};
  }
  const std::string& svc_name = svc->ObjectMeta.Name;

  // A type change may gain or lose the cluster IP.
  if (!HasAddress(old.Spec.ClusterIP) && old.Spec.ClusterIP != "None") {
    if (svc->Spec.Type != "ExternalName" && svc->Spec.ClusterIP.empty()) {
      auto [ip, err] = service_ips_->AllocateNext();
      if (err) return {nullptr, Internal(fmt::format("failed to allocate a serviceIP: {}", err.Text()))};
      svc->Spec.ClusterIP = ip.to_string();
      pending.ip_release->Arm(svc->Spec.ClusterIP);
    } else if (HasAddress(svc->Spec.ClusterIP)) {
      auto ip = net::ParseIP(svc->Spec.ClusterIP);
      Error err = ip ? service_ips_->Allocate(*ip) : Error(base::Status(ipallocator::kErrNotInRange));
      if (err) {
        return {nullptr,
                InvalidField(svc_name, field::NewPath("spec", "clusterIP"), svc->Spec.ClusterIP, err.Text())};
      }
      pending.ip_release->Arm(svc->Spec.ClusterIP);
    }
  } else if (HasAddress(old.Spec.ClusterIP) && svc->Spec.ClusterIP != old.Spec.ClusterIP) {
    pending.release_ip_on_commit = old.Spec.ClusterIP;
  }

  const std::vector<int64_t> old_ports = CollectServiceNodePorts(old);
  std::vector<int64_t> kept;
  if (ShouldAssignNodePorts(*svc)) {
    for (size_t i = 0; i < svc->Spec.Ports.size(); i++) {
      api::ServicePort& p = svc->Spec.Ports[i];
      if (p.NodePort != 0) {
        // A node port already met (the same port number over two protocols)
        // is one use.
        if (!Contains(old_ports, p.NodePort) && !Contains(kept, p.NodePort)) {
          if (Error err = pending.op->Allocate(p.NodePort)) {
            const field::Path path = field::NewPath("spec", "ports").Index(static_cast<int>(i)).Child("nodePort");
            return {nullptr, InvalidField(svc_name, path, p.NodePort, err.Text())};
          }
        }
      } else {
        auto [port, err] = pending.op->AllocateNext();
        if (err) return {nullptr, Internal(fmt::format("failed to allocate a nodePort: {}", err.Text()))};
        p.NodePort = static_cast<int32_t>(port);
      }
      kept.push_back(p.NodePort);
    }
  }
  for (int64_t port : old_ports) {
    if (!Contains(kept, port)) pending.op->ReleaseDeferred(port);
  }

  if (HealthChecksOn()) {
    const bool needed = api::helper::NeedsHealthCheck(old);
    const bool needs = api::helper::NeedsHealthCheck(*svc);
    const int32_t old_port = api::helper::GetServiceHealthCheckNodePort(old);
    const int32_t new_port = api::helper::GetServiceHealthCheckNodePort(*svc);
    if (!needed && needs) {
      base::LogInfo("Transition to LoadBalancer type service with ExternalTrafficPolicy=Local");
      if (Error err = AllocateHealthCheckNodePort(*pending.op, *svc)) return {nullptr, Internal(err.Text())};
    } else if (needed && !needs) {
      base::LogInfo(
          "Transition to non LoadBalancer type service or LoadBalancer type service with "
          "ExternalTrafficPolicy=Global");
      if (old_port > 0) pending.op->ReleaseDeferred(old_port);
      api::helper::SetServiceHealthCheckNodePort(svc, 0);
    } else if (needed && needs && old_port != new_port) {
      base::LogWarning("Attempt to change value of health check node port DENIED");
      const bool annotated = svc->ObjectMeta.Annotations.count(api::kBetaAnnotationHealthCheckNodePort) > 0;
      const field::Path path =
          annotated ? field::NewPath("metadata", "annotations").Key(api::kBetaAnnotationHealthCheckNodePort)
                    : field::NewPath("spec", "healthCheckNodePort");
      return {nullptr,
              InvalidField(svc_name, path, new_port,
                           "cannot change healthCheckNodePort on loadBalancer service with externalTraffic=Local "
                           "during update")};
    }
    const bool was_exposed = old.Spec.Type == "NodePort" || old.Spec.Type == "LoadBalancer";
    const bool is_exposed = svc->Spec.Type == "NodePort" || svc->Spec.Type == "LoadBalancer";
    if (was_exposed && !is_exposed) {
      if (svc->ObjectMeta.Annotations.erase(api::kBetaAnnotationExternalTraffic) == 0) {
        svc->Spec.ExternalTrafficPolicy.clear();
      }
    }
    if (auto errs = api::validation::ValidateServiceExternalTrafficFieldsCombination(*svc); !errs.empty()) {
      return {nullptr, Invalid(svc_name, errs)};
    }
  }

  return {new_obj, {}};
}

rest::UpdateResult REST::Update(const rest::Context& ctx, const std::string& name,
                                const rest::UpdatedObjectInfo& info) const {
  return rest::UpdateWaiting(*this, ctx, name, info);
}

void REST::UpdateAsync(const rest::Context& ctx, const std::string& name,
                       std::shared_ptr<const rest::UpdatedObjectInfo> info, std::shared_ptr<base::Executor> then,
                       rest::UpdatedFunc done) const {
  registry_->GetAsync(ctx, name, {}, then, [this, ctx, info, then, done = std::move(done)](rest::ObjectResult got) {
    if (got.second) return done({nullptr, false, got.second});
    auto p = std::make_shared<PendingUpdate>(*service_ips_, node_ports_);
    auto [new_obj, err] = PrepareUpdate(ctx, got.first, *info, *p);
    if (err) {
      p->End();
      return done({nullptr, false, err});
    }
    const std::string svc_name = new_obj->As<api::Service>()->ObjectMeta.Name;
    registry_->UpdateAsync(
        ctx, svc_name, rest::DefaultUpdatedObjectInfo(new_obj, &pkg::api::Scheme()), then,
        [this, p, done](rest::UpdateResult res) {
          if (res.err) {
            p->End();
            return done({nullptr, false, res.err});
          }
          if (auto errs = p->op->Commit(); !errs.empty()) {
            std::string text;
            for (const Error& e : errs) text += (text.empty() ? "" : ", ") + e.Text();
            base::LogError("error(s) committing NodePorts changes: [{}]", text);
          }
          p->ip_release->Disarm();
          if (!p->release_ip_on_commit.empty()) {
            if (auto ip = net::ParseIP(p->release_ip_on_commit)) (void)service_ips_->Release(*ip);
          }
          p->End();
          done({res.object, false, {}});
        });
  });
}

rest::DeleteResult REST::Delete(const rest::Context& ctx, const std::string& name,
                                const metav1::DeleteOptions* options) const {
  auto [obj, gerr] = registry_->Get(ctx, name, {});
  if (gerr) return {nullptr, false, gerr};
  const api::Service svc = *obj->As<api::Service>();
  rest::DeleteResult del = registry_->Delete(ctx, name, options);
  if (del.err) return del;
  // Still held by finalizers: its address and ports stay its own.
  if (!del.deleted_immediately) return del;

  if (Error ep = endpoints_->DeleteEndpoints(ctx, name); ep && !apierrors::IsNotFound(ep)) return {nullptr, false, ep};
  if (HasAddress(svc.Spec.ClusterIP)) {
    if (auto ip = net::ParseIP(svc.Spec.ClusterIP)) (void)service_ips_->Release(*ip);
  }
  for (int64_t port : CollectServiceNodePorts(svc)) {
    if (Error err = node_ports_->Release(port)) {
      base::LogError("Error releasing service {} node port {}: {}", name, port, err.Text());
    }
  }
  if (HealthChecksOn() && api::helper::NeedsHealthCheck(svc)) {
    const int32_t port = api::helper::GetServiceHealthCheckNodePort(svc);
    if (port > 0) {
      if (Error err = node_ports_->Release(port)) {
        base::LogError("Error releasing service {} health check node port {}: {}", name, port, err.Text());
      }
    }
  }
  metav1::Status ok;
  ok.Status_ = metav1::kStatusSuccess;
  return {runtime::MakeObject(std::move(ok)), true, {}};
}

std::pair<rest::Location, Error> REST::ResourceLocation(const rest::Context& ctx, const std::string& id) const {
  net::SchemeNamePort snp = net::SplitSchemeNamePort(id);
  if (!snp.valid) {
    return {{}, apierrors::ToError(apierrors::NewBadRequest(
                    fmt::format("invalid service request {}", apierrors::Quote(id))))};
  }
  std::string port_name = snp.port;
  // A port part that reads as a decimal integer, with its sign, is a service
  // port number; anything else is a port name.
  std::string_view digits = snp.port;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    auto [obj, err] = registry_->Get(ctx, snp.name, {});
    if (err) return {{}, err};
    const api::Service& svc = *obj->As<api::Service>();
    bool found = false;
    for (const api::ServicePort& p : svc.Spec.Ports) {
      if (p.Port == number) {
        port_name = p.Name;
        found = true;
        break;
      }
    }
    if (!found) {
      return {{}, apierrors::ToError(apierrors::NewServiceUnavailable(fmt::format(
                      "no service port {} found for service {}", number, apierrors::Quote(snp.name))))};
    }
  }
  auto got = endpoints_->GetEndpoints(ctx, snp.name, {});
  if (got.err) return {{}, got.err};
  const api::Endpoints& ep = *got.object;
  auto none = [&](const std::string& what) {
    return apierrors::ToError(apierrors::NewServiceUnavailable(
        fmt::format("no endpoints available for service {}", apierrors::Quote(what))));
  };
  if (ep.Subsets.empty()) return {{}, none(snp.name)};
  const size_t start = static_cast<size_t>(machinery::util::rand::Intn(static_cast<int64_t>(ep.Subsets.size())));
  for (size_t k = 0; k < ep.Subsets.size(); k++) {
    const api::EndpointSubset& ss = ep.Subsets[(start + k) % ep.Subsets.size()];
    // Endpoint addresses are written by clients: only ones that are safe to
    // reach from the API server take part.
    std::vector<const api::EndpointAddress*> ready;
    for (const api::EndpointAddress& a : ss.Addresses) {
      if (!corestore::CheckProxyTarget(a.IP)) ready.push_back(&a);
    }
    if (ready.empty()) continue;
    for (const api::EndpointPort& p : ss.Ports) {
      if (p.Name != port_name) continue;
      const auto* a = ready[static_cast<size_t>(machinery::util::rand::Intn(static_cast<int64_t>(ready.size())))];
      rest::Location loc;
      loc.url.scheme = snp.scheme;
      loc.url.host = net::JoinHostPort(a->IP, std::to_string(p.Port));
      loc.transport = proxy_transport_;
      return {loc, {}};
    }
  }
  return {{}, none(id)};
}

}  // namespace unicorv::pkg::registry::core::service
