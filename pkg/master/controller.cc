/*
 * Creates and keeps up the default and system namespaces, the master service and its endpoints,
 * and runs the repairs of service addresses and node ports. Start makes one pass of each repair
 * and one resetting sync, then hands over to four periodic loops. A sync goes from
 * UpdateCorvaneService through namespace and service to the reconciler and stops at the first
 * error. Objects are read afresh in each pass; mu_ guards just the started flag and the loops.
 */
#include "pkg/master/controller.h"

#include <algorithm>

#include "base/log.h"
#include "base/stop.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/print.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/registry/core/service/portallocator/controller/repair.h"

namespace unicorv::pkg::master {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace ipcontroller = ::unicorv::pkg::registry::core::service::ipallocator::controller;
namespace portcontroller = ::unicorv::pkg::registry::core::service::portallocator::controller;

// Compares position by position, so the same ports in another order count as different and make a
// reconciling caller reset the service. A wanted node port of 0 matches only a stored 0.
bool SamePorts(const std::vector<api::ServicePort>& a, const std::vector<api::ServicePort>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Protocol != b[i].Protocol || a[i].Port != b[i].Port ||
        !(a[i].TargetPort == b[i].TargetPort) || a[i].NodePort != b[i].NodePort) {
      return false;
    }
  }
  return true;
}

bool SameEndpointPorts(const std::vector<api::EndpointPort>& a, const std::vector<api::EndpointPort>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Port != b[i].Port || a[i].Protocol != b[i].Protocol) return false;
  }
  return true;
}

// Runs `step` at once and then each `period` after the previous one ended,
// until `stop`, on the clock's timers.
std::unique_ptr<machinery::util::wait::Periodic> Loop(base::clock::Duration period, std::stop_token stop,
                                                      std::function<void()> step) {
  return std::make_unique<machinery::util::wait::Periodic>(
      std::move(step), machinery::util::wait::Periodic::Options{.period = period}, base::clock::RealClock::Get(),
      std::move(stop));
}

// A repair's passes, its failures to the error handler.
template <typename R>
std::function<void()> RepairPass(std::shared_ptr<R> r) {
  // The closure shares ownership of the repair, so the object Start used for its first pass lives
  // on with its loop. An error ends only the current pass.
  return [r] {
    if (auto err = r->RunOnce()) machinery::util::runtime::HandleError(err.ToStatus());
  };
}

}  // namespace

Error MasterCountEndpointReconciler::ReconcileEndpoints(const std::string& service, const std::string& ip,
                                                        const std::vector<api::EndpointPort>& ports,
                                                        bool reconcile_ports) {
  auto client = client_->Endpoints(kDefaultNamespace);
  auto [e, err] = client.Get(service, {});
  if (err) {
    if (!apierrors::IsNotFound(err)) return err;
    api::Endpoints fresh;
    fresh.ObjectMeta.Name = service;
    fresh.ObjectMeta.Namespace = kDefaultNamespace;
    fresh.Subsets = {api::EndpointSubset{{api::EndpointAddress{ip}}, {}, ports}};
    return client.Create(fresh).second;
  }
  // With none or several subsets there is no single list to mend, so one subset with this address
  // replaces them. Other masters' addresses go too, and the ports are written even when
  // reconcile_ports is false.
  if (e.Subsets.size() != 1) {
    e.Subsets = {api::EndpointSubset{{api::EndpointAddress{ip}}, {}, ports}};
    base::LogWarning("Resetting endpoints for master service {} to &{}", base::strings::Quote(service),
                     machinery::reflect::SourceText(e));
    return client.Update(e).second;
  }
  auto& subset = e.Subsets[0];
  bool has_ip = std::any_of(subset.Addresses.begin(), subset.Addresses.end(),
                            [&](const api::EndpointAddress& a) { return a.IP == ip; });
  // Too many addresses is a mismatch even when this server's is present: with a master count of 2,
  // {A, B, C} is cut down although it holds A.
  bool address_ok = has_ip && static_cast<int>(subset.Addresses.size()) <= master_count_;
  bool ports_ok = !reconcile_ports || SameEndpointPorts(subset.Ports, ports);
  if (address_ok && ports_ok) return {};
  if (!address_ok) {
    // Appended even when already present. The repeat has to be gone before the count below, or it
    // would take a place and push out another master.
    subset.Addresses.push_back(api::EndpointAddress{ip});
    // Repacked, the other masters' addresses keep what they carry (host
    // name, node, target); a subset without ports packs to nothing, so it is
    // only freed of repeated addresses.
    auto packed = api::helper::RepackSubsets(e.Subsets);
    if (packed.size() == 1) {
      e.Subsets = std::move(packed);
    } else {
      // The stable sort leaves the older of two equal addresses in front and unique keeps the
      // front one, so an existing entry with its details wins over the bare one just appended.
      std::stable_sort(subset.Addresses.begin(), subset.Addresses.end(),
                       [](const api::EndpointAddress& a, const api::EndpointAddress& b) { return a.IP < b.IP; });
      subset.Addresses.erase(
          std::unique(subset.Addresses.begin(), subset.Addresses.end(),
                      [](const api::EndpointAddress& a, const api::EndpointAddress& b) { return a.IP == b.IP; }),
          subset.Addresses.end());
    }
    // Taken anew from e.Subsets, since the move assignment above can leave `subset` referring to
    // an element that no longer exists.
    auto& addrs = e.Subsets[0].Addresses;
    auto own = [&] {
      return static_cast<size_t>(std::find_if(addrs.begin(), addrs.end(),
                                              [&](const api::EndpointAddress& a) { return a.IP == ip; }) -
                                 addrs.begin());
    };
    // Removes the entry after this server's own, wrapping round, until the count fits. The own
    // index is looked up each round because an erase can shift it. With a count of 2 and {A, B,
    // C}, server B removes C, while server C gets (2 + 1) % 3 = 0 and removes A.
    while (!addrs.empty() && static_cast<int>(addrs.size()) > master_count_) {
      addrs.erase(addrs.begin() + static_cast<long>((own() + 1) % addrs.size()));
    }
  }
  if (!ports_ok) e.Subsets[0].Ports = ports;
  base::LogWarning("Resetting endpoints for master service {} to &{}", base::strings::Quote(service),
                   machinery::reflect::FieldsText(e));
  return client.Update(e).second;
}

Controller::~Controller() {
  std::vector<std::unique_ptr<machinery::util::wait::Periodic>> loops;
  {
    // The loops are moved out under the lock and ended outside it, so waiting for a pass does not
    // hold mu_. They must end here because two of them call into this object.
    base::MutexLock l(mu_);
    loops = std::move(loops_);
  }
  loops.clear();  // each waits for its pass under way
}

base::Status Controller::Start(std::stop_token stop) {
  base::MutexLock l(mu_);
  if (started_) return base::OkStatus();
  auto ip_repair = std::make_shared<ipcontroller::Repair>(c_.ServiceClusterIPInterval, c_.Services,
                                                          c_.ServiceClusterIPRange, c_.ServiceClusterIPRegistry);
  auto port_repair = std::make_shared<portcontroller::Repair>(c_.ServiceNodePortInterval, c_.Services,
                                                              c_.ServiceNodePortRange, c_.ServiceNodePortRegistry);
  // Both repairs must succeed once before a loop starts. On failure started_ is still false, so a
  // later call begins again from the top.
  if (auto err = ip_repair->RunOnce()) {
    return base::Internal("Unable to perform initial IP allocation check: " + err.Text());
  }
  if (auto err = port_repair->RunOnce()) {
    return base::Internal("Unable to perform initial service nodePort check: " + err.Text());
  }
  // Not fatal, as the service loop tries again at each interval. That loop passes false, though:
  // it creates a missing service but leaves an existing one's ports and type alone.
  if (auto err = UpdateCorvaneService(true)) {
    base::LogError("Unable to perform initial Corvane service initialization: {}", err.Text());
  }
  started_ = true;
  // A loop may run its first step while mu_ is still held here, so the steps must not take mu_.
  loops_.push_back(Loop(c_.SystemNamespacesInterval, stop, [this] { RunCorvaneNamespaces(); }));
  loops_.push_back(Loop(c_.EndpointInterval, stop, [this] { RunCorvaneService(); }));
  loops_.push_back(Loop(c_.ServiceClusterIPInterval, stop, RepairPass(ip_repair)));
  loops_.push_back(Loop(c_.ServiceNodePortInterval, stop, RepairPass(port_repair)));
  return base::OkStatus();
}

void Controller::RunCorvaneNamespaces() {
  for (const auto& ns : c_.SystemNamespaces) {
    if (auto err = CreateNamespaceIfNeeded(ns)) {
      machinery::util::runtime::HandleError(
          err.ToStatus().WithContext("unable to create required corvane system namespace " + ns));
    }
  }
}

void Controller::RunCorvaneService() {
  if (auto err = UpdateCorvaneService(false)) {
    machinery::util::runtime::HandleError(err.ToStatus().WithContext("unable to sync corvane service"));
  }
}

server::server::PostStartHookFunc Controller::PostStartHook() {
  return [this](const server::server::PostStartHookContext& ctx) { return Start(ctx.StopCh); };
}

Error Controller::UpdateCorvaneService(bool reconcile) {
  if (auto err = CreateNamespaceIfNeeded(kDefaultNamespace)) return err;
  // The service port leads to the server's own port: 443 with a PublicServicePort of 6443 gives
  // port 443 and target 6443. The endpoints below therefore carry 6443, not 443.
  api::ServicePort https{"https", "TCP", c_.ServicePort, api::IntOrString::FromInt(c_.PublicServicePort), 0};
  std::string type = "ClusterIP";
  if (c_.CorvaneServiceNodePort > 0) {
    https.NodePort = c_.CorvaneServiceNodePort;
    type = "NodePort";
  }
  std::vector<api::ServicePort> ports{https};
  ports.insert(ports.end(), c_.ExtraServicePorts.begin(), c_.ExtraServicePorts.end());
  if (auto err = CreateOrUpdateMasterServiceIfNeeded(kMasterServiceName, c_.ServiceIP, ports, type, reconcile)) {
    return err;
  }
  std::vector<api::EndpointPort> eports{{"https", c_.PublicServicePort, "TCP"}};
  eports.insert(eports.end(), c_.ExtraEndpointPorts.begin(), c_.ExtraEndpointPorts.end());
  return c_.Reconciler->ReconcileEndpoints(kMasterServiceName, c_.PublicIP, eports, reconcile);
}

Error Controller::CreateNamespaceIfNeeded(const std::string& name) {
  auto namespaces = c_.Client->Namespaces();
  // Any read error, not just a missing namespace, leads to a create attempt. If the namespace
  // turns out to exist, for instance because another server made it meanwhile, that counts as
  // success.
  if (auto [ns, err] = namespaces.Get(name, {}); !err) return {};
  api::Namespace ns;
  ns.ObjectMeta.Name = name;
  auto [created, err] = namespaces.Create(ns);
  if (err && apierrors::IsAlreadyExists(err)) return {};
  return err;
}

Error Controller::CreateOrUpdateMasterServiceIfNeeded(const std::string& name, const std::string& ip,
                                                      const std::vector<api::ServicePort>& ports,
                                                      const std::string& type, bool reconcile) {
  auto services = c_.Client->Services(kDefaultNamespace);
  // An endless get-fails/create-exists round is cut after a few tries.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto [s, err] = services.Get(name, {});
    if (!err) {
      // Only type and ports are compared. A stored service with another cluster IP stays as it is,
      // since `ip` is used at creation alone.
      if (reconcile && (s.Spec.Type != type || !SamePorts(s.Spec.Ports, ports))) {
        s.Spec.Ports = ports;
        s.Spec.Type = type;
        base::LogWarning("Resetting master service {} to &{}", base::strings::Quote(name),
                         machinery::reflect::SourceText(s));
        return services.Update(s).second;
      }
      return {};
    }
    api::Service svc;
    svc.ObjectMeta.Name = name;
    svc.ObjectMeta.Namespace = kDefaultNamespace;
    svc.ObjectMeta.Labels = {{"provider", "corvane"}, {"component", "apiserver"}};
    svc.Spec.Ports = ports;
    svc.Spec.ClusterIP = ip;
    svc.Spec.SessionAffinity = "ClientIP";
    svc.Spec.Type = type;
    auto [created, cerr] = services.Create(svc);
    // The service appeared after the read above, so the next round reads it and applies the
    // reconcile check to it.
    if (cerr && apierrors::IsAlreadyExists(cerr)) continue;
    return cerr;
  }
  return Error(base::Internal("master service " + name + " neither readable nor creatable"));
}

}  // namespace unicorv::pkg::master
