/*
 * Creates, updates, deletes and resolves services, and keeps the cluster-IP and node-port
 * allocators in step with the store. Create and update are chains of callbacks over one shared
 * state (Creating, Updating) that the callbacks keep alive. They settle the address, the spec
 * ports and the health-check port, then write to the store. A failure after the address step ends
 * in Taken::End, which gives back what was taken; a stored request ends in Taken::Commit, which
 * releases what was given up. Delete removes the service first and releases afterwards.
 */
#include "pkg/registry/core/service/rest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "base/log.h"
#include "base/waiting_executor.h"
#include "machinery/util/net/http.h"
#include "machinery/util/rand/rand.h"
#include "machinery/util/runtime/runtime.h"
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

// Used where a new address or port could not be picked, and for health-check port failures: the
// answer blames no field of the request.
Error Internal(std::string message) {
  return apierrors::ToError(apierrors::NewInternalError(base::Internal(std::move(message))));
}

// An empty text means no address yet and "None" means that none is wanted; both give false. The
// text is not parsed here, so true does not mean that it is a valid address.
bool HasAddress(const std::string& ip) { return !ip.empty() && ip != "None"; }

// The gate is asked at each call, so no result is kept between the steps of a request.
bool HealthChecksOn() { return pkg::features::ProcessFeatureGate().Enabled(pkg::features::kExternalTrafficLocalOnly); }

bool Contains(const std::vector<int64_t>& list, int64_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Gives the first non-zero node port that an entry with this service port number asks for, or 0.
// With 53/TCP asking for none and 53/UDP asking for 30053, both entries find 30053, whichever
// comes first.
int32_t FindRequestedNodePort(int32_t port, const std::vector<api::ServicePort>& ports) {
  for (const api::ServicePort& p : ports) {
    if (p.Port == port && p.NodePort != 0) return p.NodePort;
  }
  return 0;
}

using Executor = std::shared_ptr<base::Executor>;

// Takes the health-check node port the service asks for, or a new one,
// through the request's port operation; `done` gets the error.
void AllocateHealthCheckNodePort(portallocator::PortAllocationOperation& op, api::Service& svc, Executor then,
                                 std::function<void(Error)> done) {
  // 0 means that the client asked for no particular port, and one is picked below.
  const int32_t requested = api::helper::GetServiceHealthCheckNodePort(svc);
  if (requested != 0) {
    // The service already names this port, so success has nothing to write back.
    return op.AllocateAsync(requested, std::move(then), [requested, done = std::move(done)](Error err) {
      if (err) {
        return done(base::Internal(
            fmt::format("failed to allocate requested HealthCheck NodePort {}: {}", requested, err.Text())));
      }
      base::LogInfo("Reserved user requested nodePort: {}", requested);
      done({});
    });
  }
  // `svc` is used by reference after this function has returned. The callers' `done` holds the
  // request state that owns the object, which keeps the reference valid.
  op.AllocateNextAsync(std::move(then), [&svc, done = std::move(done)](std::pair<int64_t, Error> r) {
    auto [port, err] = r;
    if (err) return done(base::Internal(fmt::format("failed to allocate a HealthCheck NodePort {}: {}", port, err.Text())));
    // The picked port goes into the service before `done` runs, because the next step validates
    // and stores the object.
    api::helper::SetServiceHealthCheckNodePort(&svc, static_cast<int32_t>(port));
    base::LogInfo("Reserved allocated nodePort: {}", port);
    done({});
  });
}

// Takes the address spec.clusterIP asks for (none, a new one when empty
// and the type has one, or the one named); `done` gets the address taken
// (empty for none) or the error.
void AllocateClusterIP(ipallocator::Range& ips, api::Service& svc, Executor then,
                       std::function<void(std::string, Error)> done) {
  if (svc.Spec.Type != "ExternalName" && svc.Spec.ClusterIP.empty()) {
    // `svc` is held by reference across the wait, so `done` must keep the service's object alive,
    // as both callers do through their shared state.
    return ips.AllocateNextAsync(std::move(then), [&svc, done = std::move(done)](std::pair<net::IP, Error> r) {
      if (r.second) return done("", Internal(fmt::format("failed to allocate a serviceIP: {}", r.second.Text())));
      svc.Spec.ClusterIP = r.first.to_string();
      // The caller records this text as the address taken, so that it can be given back if a later
      // step fails.
      done(svc.Spec.ClusterIP, {});
    });
  }
  // Reached with an empty address for ExternalName and with "None" for the other types: there is
  // nothing to take, and an empty text says so.
  if (!HasAddress(svc.Spec.ClusterIP)) return done("", {});
  auto invalid = [&svc](const Error& err) {
    return InvalidField(svc.ObjectMeta.Name, field::NewPath("spec", "clusterIP"), svc.Spec.ClusterIP, err.Text());
  };
  auto ip = net::ParseIP(svc.Spec.ClusterIP);
  // Text that does not parse as an IP is refused like an address outside the range, against
  // spec.clusterIP.
  if (!ip) return done("", invalid(Error(base::Status(ipallocator::kErrNotInRange))));
  ips.AllocateAsync(*ip, std::move(then), [&svc, invalid, done = std::move(done)](Error err) {
    if (err) return done("", invalid(err));
    done(svc.Spec.ClusterIP, {});
  });
}

// Gives `ip` (text; empty or unparsable: none) back, then `done`; a
// failure is ignored.
void ReleaseClusterIP(ipallocator::Range& ips, const std::string& ip, Executor then, std::function<void()> done) {
  // An empty text skips the parser, so callers can pass the field on without testing whether an
  // address was taken.
  auto parsed = ip.empty() ? std::nullopt : net::ParseIP(ip);
  if (!parsed) return done();
  ips.ReleaseAsync(*parsed, std::move(then), [done = std::move(done)](Error) { done(); });
}

// What a request took and gives up: what it took (`ip_taken`, the
// operation's ports) is given back unless the store took the request;
// what it gave up is released once it did.
struct Taken {
  Taken(std::shared_ptr<ipallocator::Range> ips, std::shared_ptr<portallocator::PortAllocator> ports)
      : ips(std::move(ips)), op(std::move(ports)) {}
  std::shared_ptr<ipallocator::Range> ips;
  // Empty when no address was taken. While it is set, End gives the address back.
  std::string ip_taken;
  portallocator::PortAllocationOperation op;
  // Set by an update that changes or drops the stored address. The address stays allocated until
  // the store has the new state, so a refused update leaves it with its service.
  std::string release_ip_on_commit;

  // The store took it: the deferred releases go (their errors logged) and
  // what was taken stays taken.
  void Commit(Executor then, std::function<void()> done) {
    // `this` is a plain pointer inside the callback. The `done` of each caller holds the shared
    // state that contains this Taken, which keeps it alive until the releases are over.
    op.CommitAsync(then, [this, then, done = std::move(done)](portallocator::PortAllocationOperation::Errors errs) {
      if (!errs.empty()) {
        std::string text;
        for (const Error& e : errs) text += (text.empty() ? "" : ", ") + e.Text();
        base::LogError("error(s) committing NodePorts changes: [{}]", text);
      }
      // From here on the address belongs to the stored service; cleared, it can no longer be given
      // back by End.
      ip_taken.clear();
      // The exchange empties the field as it is read, so the old address is released once.
      ReleaseClusterIP(*ips, std::exchange(release_ip_on_commit, ""), then, std::move(done));
    });
  }
  // Gives back what was not committed (the ports first, then the address),
  // before the request is answered.
  void End(Executor then, std::function<void()> done) {
    // The operation rolls its ports back itself, and the address follows when those releases have
    // been answered.
    op.FinishAsync(then, [this, then, done = std::move(done)]() mutable {
      ReleaseClusterIP(*ips, std::exchange(ip_taken, ""), then, std::move(done));
    });
  }
};

// One create on its way, from its address to its store write.
struct Creating {
  Creating(const REST& r, std::shared_ptr<ipallocator::Range> ips, std::shared_ptr<portallocator::PortAllocator> ports)
      : rest(r), taken(std::move(ips), std::move(ports)) {}
  // A plain reference, so the REST object must outlive the creates it has started.
  const REST& rest;
  rest::Context ctx;
  rest::ObjectPtr obj;
  // Points into `obj`, which this state keeps alive.
  api::Service* svc = nullptr;
  Executor then;
  rest::CreatedFunc done;
  Taken taken;
  // True when entries that ask for no node port are to get one.
  bool assign = false;
  std::map<int32_t, int32_t> given;  // service port -> node port of this request
};

void CreatePorts(std::shared_ptr<Creating> c, size_t i);
void CreateWrite(std::shared_ptr<Creating> c);

// Gives back what the create took, then answers `err`.
void CreateFails(std::shared_ptr<Creating> c, Error err) {
  // The client is answered after the releases have been answered, so an immediate retry does not
  // run into ports that this attempt is still giving back.
  c->taken.End(c->then, [c, err] { c->done({nullptr, err}); });
}

// Spec ports i and on; ports that share a port number share one node port
// unless the client asked for different ones.
void CreatePorts(std::shared_ptr<Creating> c, size_t i) {
  api::Service& svc = *c->svc;
  // Each step calls the next with i + 1, so the walk ends here. A service without ports comes
  // straight to this line.
  if (i == svc.Spec.Ports.size()) return CreateWrite(std::move(c));
  api::ServicePort& p = svc.Spec.Ports[i];
  const std::string& name = svc.ObjectMeta.Name;
  const field::Path path = field::NewPath("spec", "ports").Index(static_cast<int>(i)).Child("nodePort");
  // Makes the callback for a port that the client named. A refusal is reported against
  // spec.ports[i].nodePort, and success goes on to the next entry. The path and the name are
  // captured as copies because the callback outlives this frame.
  auto taken = [c, i, path, name](int32_t port) {
    return [c, i, path, name, port](Error err) {
      if (err) return CreateFails(c, InvalidField(name, path, port, err.Text()));
      CreatePorts(c, i + 1);
    };
  };
  // Once 53/TCP has 30053, given[53] is 30053. A following 53/UDP that asks for none gets 30053,
  // and one that asks for 30053 keeps it, both without the allocator, which would refuse the port
  // as already allocated. If it asks for 30054, it takes that port as a second one.
  if (auto it = c->given.find(p.Port); it != c->given.end()) {
    if (p.NodePort == 0) p.NodePort = it->second;
    if (p.NodePort == it->second) return CreatePorts(std::move(c), i + 1);
    // `given` is not changed here, so further entries with this port number still share the first
    // node port.
    return c->taken.op.AllocateAsync(p.NodePort, c->then, taken(p.NodePort));
  }
  // The search covers all entries, not just those from i on, so an entry that asks for none adopts
  // the port that a later entry with the same number asks for. Picking a new port first would
  // split the two.
  const int32_t np = FindRequestedNodePort(p.Port, svc.Spec.Ports);
  if (np != 0) {
    p.NodePort = np;
    // Recorded before the allocator has answered. A refusal ends the create, so no later entry
    // reads a port that was not granted.
    c->given[p.Port] = np;
    return c->taken.op.AllocateAsync(np, c->then, taken(np));
  }
  // This type gets no node ports unasked, and no entry with this port number named one: the field
  // stays 0.
  if (!c->assign) return CreatePorts(std::move(c), i + 1);
  c->taken.op.AllocateNextAsync(c->then, [c, i](std::pair<int64_t, Error> r) {
    if (r.second) return CreateFails(c, Internal(fmt::format("failed to allocate a nodePort: {}", r.second.Text())));
    api::ServicePort& p = c->svc->Spec.Ports[i];
    p.NodePort = static_cast<int32_t>(r.first);
    // The pick is remembered so that the next entry with the same port number shares it.
    c->given[p.Port] = p.NodePort;
    CreatePorts(c, i + 1);
  });
}

// The health-check port and the traffic fields, then the store's create.
void CreateWrite(std::shared_ptr<Creating> c) {
  // The last step, run at once or after the health-check port was taken. It captures the shared
  // state and can be copied into that callback.
  auto write = [c] {
    if (HealthChecksOn()) {
      // Checked this late so that the service is seen as it will be stored, with its health-check
      // port filled in.
      if (auto errs = api::validation::ValidateServiceExternalTrafficFieldsCombination(*c->svc); !errs.empty()) {
        return CreateFails(c, Invalid(c->svc->ObjectMeta.Name, errs));
      }
    }
    c->rest.registry()->CreateAsync(c->ctx, c->obj, false, c->then, [c](rest::ObjectResult r) {
      // The store's error goes through the check for generated names first. The ports and the
      // address are given back before it is answered.
      if (r.second) return CreateFails(c, rest::CheckGeneratedNameError(*Strategy(), r.second, *c->obj));
      // A create gives up nothing older, so this only settles that its address and ports stay
      // taken.
      c->taken.Commit(c->then, [c, out = std::move(r.first)] { c->done({out, {}}); });
    });
  };
  // With the feature off, or for a service that needs no health check, the write follows directly
  // and no port is taken.
  if (!HealthChecksOn() || !api::helper::NeedsHealthCheck(*c->svc)) return write();
  AllocateHealthCheckNodePort(c->taken.op, *c->svc, c->then, [c, write](Error err) {
    if (err) return CreateFails(c, Internal(err.Text()));
    write();
  });
}

}  // namespace

bool ShouldAssignNodePorts(const api::Service& svc) {
  if (svc.Spec.Type == "NodePort" || svc.Spec.Type == "LoadBalancer") return true;
  if (svc.Spec.Type == "ClusterIP" || svc.Spec.Type == "ExternalName") return false;
  // An unknown type is logged and treated as one without node ports; it is not refused here.
  base::LogError("Unknown service type: {}", svc.Spec.Type);
  return false;
}

// Gives the node ports in entry order, repeats included: two protocols on 30053 give {30053,
// 30053}. Zero entries are skipped, and the health-check port is not part of the result.
std::vector<int64_t> CollectServiceNodePorts(const api::Service& svc) {
  std::vector<int64_t> out;
  for (const api::ServicePort& p : svc.Spec.Ports) {
    if (p.NodePort != 0) out.push_back(p.NodePort);
  }
  return out;
}

// `endpoints` is used twice, copied into endpoint_store_ and moved into endpoints_. Members are
// initialised in the order of their declaration, so endpoint_store_ must be declared ahead of
// endpoints_ or it would receive an empty pointer.
REST::REST(std::shared_ptr<const rest::StandardStorage> registry, std::shared_ptr<const rest::Exporter> exporter,
           std::shared_ptr<const rest::StandardStorage> endpoints, std::shared_ptr<ipallocator::Range> service_ips,
           std::shared_ptr<portallocator::PortAllocator> node_ports,
           std::shared_ptr<net::RoundTripper> proxy_transport)
    : registry_(std::move(registry)),
      exporter_(std::move(exporter)),
      endpoint_store_(endpoints),
      endpoints_(endpoint::NewRegistry(std::move(endpoints))),
      service_ips_(std::move(service_ips)),
      node_ports_(std::move(node_ports)),
      proxy_transport_(std::move(proxy_transport)) {}

rest::ObjectPtr REST::New() const { return runtime::MakeObject(api::Service{}); }
rest::ObjectPtr REST::NewList() const { return runtime::MakeObject(api::ServiceList{}); }

// Reads go to the store unchanged. The allocators play a part in create, update and delete only.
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
  // The blocking form waits for the answer of CreateAsync, so the references captured here stay
  // valid for the whole create.
  return base::RunWaiting<rest::ObjectResult>([&](auto here, auto done) { CreateAsync(ctx, obj, false, here, done); });
}

void REST::CreateAsync(const rest::Context& ctx, const rest::ObjectPtr& obj, bool, std::shared_ptr<base::Executor> then,
                       rest::CreatedFunc done) const {
  // A null object and an object of another type get the same bad-request answer.
  api::Service* svc = obj ? obj->As<api::Service>() : nullptr;
  if (svc == nullptr) return done({nullptr, apierrors::ToError(apierrors::NewBadRequest("not a Service object"))});
  // Runs before anything is allocated, so a request refused here has nothing to give back.
  if (Error err = rest::BeforeCreate(*Strategy(), ctx, *obj)) return done({nullptr, err});
  auto c = std::make_shared<Creating>(*this, service_ips_, node_ports_);
  c->ctx = ctx;
  c->obj = obj;
  c->svc = svc;
  c->then = std::move(then);
  c->done = std::move(done);
  c->assign = ShouldAssignNodePorts(*svc);
  AllocateClusterIP(*service_ips_, *svc, c->then, [c](std::string ip, Error err) {
    // Nothing has been taken yet, so the error is answered directly and not through CreateFails.
    if (err) return c->done({nullptr, err});
    // Must be set before the ports are walked: from here on CreateFails relies on it to give the
    // address back.
    c->taken.ip_taken = std::move(ip);
    CreatePorts(c, 0);
  });
}

// One update on its way, from the stored state to its store write.
struct REST::Updating {
  Updating(std::shared_ptr<ipallocator::Range> ips, std::shared_ptr<portallocator::PortAllocator> ports)
      : taken(std::move(ips), std::move(ports)) {}
  rest::Context ctx;
  std::shared_ptr<base::Executor> then;
  rest::UpdatedFunc done;
  // old_obj is the stored state as it was read at the start; new_obj is what the client wants and
  // what is written.
  rest::ObjectPtr old_obj, new_obj;
  // Points into new_obj, which this state keeps alive.
  api::Service* svc = nullptr;
  Taken taken;
  bool assign = false;
  // old_ports holds the spec node ports of the stored service, and `kept` gathers those that the
  // new state uses. What is in the first but not in the second is released on commit.
  std::vector<int64_t> old_ports, kept;

  // Gives back what the update took, then answers `err`.
  static void Fails(std::shared_ptr<Updating> u, Error err) {
    // The false flag says that no object was created.
    u->taken.End(u->then, [u, err] { u->done({nullptr, false, err}); });
  }
};

void REST::UpdatePorts(std::shared_ptr<Updating> u, size_t i) const {
  api::Service& svc = *u->svc;
  // The end of the walk, as in CreatePorts: each entry passes on to i + 1.
  if (i == svc.Spec.Ports.size()) return UpdateHealthCheck(std::move(u));
  api::ServicePort& p = svc.Spec.Ports[i];
  // A type given no node ports gets none new, but keeps those its client
  // asked for (create took them): given back, they would still be the
  // stored service's while another service could take them.
  if (p.NodePort == 0 && !u->assign) return UpdatePorts(std::move(u), i + 1);
  if (p.NodePort == 0) {
    return u->taken.op.AllocateNextAsync(u->then, [this, u, i](std::pair<int64_t, Error> r) {
      if (r.second) {
        return Updating::Fails(u, Internal(fmt::format("failed to allocate a nodePort: {}", r.second.Text())));
      }
      u->svc->Spec.Ports[i].NodePort = static_cast<int32_t>(r.first);
      // Counted as kept, so a later entry that names this port is not sent to the allocator again.
      u->kept.push_back(r.first);
      UpdatePorts(u, i + 1);
    });
  }
  // A node port already met (the same port number over two protocols) is
  // one use.
  const int64_t port = p.NodePort;
  // A port that the stored service holds is already taken in the allocator, which would refuse it
  // as allocated. It is therefore carried over without a call.
  if (Contains(u->old_ports, port) || Contains(u->kept, port)) {
    u->kept.push_back(port);
    return UpdatePorts(std::move(u), i + 1);
  }
  // A port that is new to this service. It joins `kept` only after the allocator has granted it.
  u->taken.op.AllocateAsync(port, u->then, [this, u, i, port](Error err) {
    if (err) {
      const field::Path path = field::NewPath("spec", "ports").Index(static_cast<int>(i)).Child("nodePort");
      return Updating::Fails(u, InvalidField(u->svc->ObjectMeta.Name, path, port, err.Text()));
    }
    u->kept.push_back(port);
    UpdatePorts(u, i + 1);
  });
}

void REST::UpdateHealthCheck(std::shared_ptr<Updating> u) const {
  api::Service& svc = *u->svc;
  const api::Service& old = *u->old_obj->As<api::Service>();
  // With old ports {30001, 30002} and new ones {30002, 30003}, `kept` is {30002, 30003} and 30001
  // is given up. The release is deferred, because the stored service still uses 30001 if the write
  // fails.
  for (int64_t port : u->old_ports) {
    if (!Contains(u->kept, port)) u->taken.op.ReleaseDeferred(port);
  }
  // With the feature off, the health-check port is neither taken, given up nor compared.
  if (!HealthChecksOn()) return UpdateWrite(std::move(u));
  const bool needed = api::helper::NeedsHealthCheck(old);
  const bool needs = api::helper::NeedsHealthCheck(svc);
  const int32_t old_port = api::helper::GetServiceHealthCheckNodePort(old);
  const int32_t new_port = api::helper::GetServiceHealthCheckNodePort(svc);
  // There are four cases: a need that is new takes a port, a need that has gone gives the old one
  // up, a lasting need must keep its number, and no need before or after changes nothing.
  if (!needed && needs) {
    base::LogInfo("Transition to LoadBalancer type service with ExternalTrafficPolicy=Local");
    return AllocateHealthCheckNodePort(u->taken.op, svc, u->then, [this, u](Error err) {
      if (err) return Updating::Fails(u, Internal(err.Text()));
      UpdateWrite(u);
    });
  }
  if (needed && !needs) {
    base::LogInfo(
        "Transition to non LoadBalancer type service or LoadBalancer type service with "
        "ExternalTrafficPolicy=Global");
    // Deferred like the spec ports, so a refused write leaves the old service its health-check
    // port. A port of 0 means that there is nothing to give up.
    if (old_port > 0) u->taken.op.ReleaseDeferred(old_port);
    // Cleared so that the stored service does not name a port that is about to be released.
    api::helper::SetServiceHealthCheckNodePort(&svc, 0);
  } else if (needed && needs && old_port != new_port) {
    base::LogWarning("Attempt to change value of health check node port DENIED");
    // The error points to the place where the client set the value: the beta annotation if it is
    // present, otherwise the spec field.
    const bool annotated = svc.ObjectMeta.Annotations.count(api::kBetaAnnotationHealthCheckNodePort) > 0;
    const field::Path path =
        annotated ? field::NewPath("metadata", "annotations").Key(api::kBetaAnnotationHealthCheckNodePort)
                  : field::NewPath("spec", "healthCheckNodePort");
    // Goes through Fails, since spec ports or an address may already have been taken for this
    // update.
    return Updating::Fails(
        u, InvalidField(svc.ObjectMeta.Name, path, new_port,
                        "cannot change healthCheckNodePort on loadBalancer service with externalTraffic=Local "
                        "during update"));
  }
  UpdateWrite(std::move(u));
}

void REST::UpdateWrite(std::shared_ptr<Updating> u) const {
  api::Service& svc = *u->svc;
  const api::Service& old = *u->old_obj->As<api::Service>();
  if (HealthChecksOn()) {
    const bool was_exposed = old.Spec.Type == "NodePort" || old.Spec.Type == "LoadBalancer";
    const bool is_exposed = svc.Spec.Type == "NodePort" || svc.Spec.Type == "LoadBalancer";
    // A service that leaves NodePort and LoadBalancer loses its external traffic setting. It sits
    // in the beta annotation or in the spec field, and erase returns 0 when there was no
    // annotation, in which case the field is cleared.
    if (was_exposed && !is_exposed) {
      if (svc.ObjectMeta.Annotations.erase(api::kBetaAnnotationExternalTraffic) == 0) {
        svc.Spec.ExternalTrafficPolicy.clear();
      }
    }
    // Comes after the clearing above, so the check sees the fields as they will be stored.
    if (auto errs = api::validation::ValidateServiceExternalTrafficFieldsCombination(svc); !errs.empty()) {
      return Updating::Fails(u, Invalid(svc.ObjectMeta.Name, errs));
    }
  }
  // The store gets the finished new_obj and not the client's `info`: addresses and ports were
  // taken for exactly this object, and applying `info` again could give a different one.
  registry_->UpdateAsync(u->ctx, svc.ObjectMeta.Name, rest::DefaultUpdatedObjectInfo(u->new_obj, &pkg::api::Scheme()),
                         u->then, [u](rest::UpdateResult res) {
                           if (res.err) return Updating::Fails(u, res.err);
                           // The answer waits until the ports and the address given up have been
                           // handled.
                           u->taken.Commit(u->then, [u, out = std::move(res.object)] { u->done({out, false, {}}); });
                         });
}

rest::UpdateResult REST::Update(const rest::Context& ctx, const std::string& name,
                                const rest::UpdatedObjectInfo& info) const {
  return rest::UpdateWaiting(*this, ctx, name, info);
}

void REST::UpdateAsync(const rest::Context& ctx, const std::string& name,
                       std::shared_ptr<const rest::UpdatedObjectInfo> info, std::shared_ptr<base::Executor> then,
                       rest::UpdatedFunc done) const {
  // The stored service is read first, because what to take and what to give up follows from the
  // difference between the two states. A failed read ends the update, so a missing service is not
  // created here.
  registry_->GetAsync(ctx, name, {}, then, [this, ctx, info, then, done = std::move(done)](rest::ObjectResult got) {
    if (got.second) return done({nullptr, false, got.second});
    auto [new_obj, uerr] = info->UpdatedObject(ctx, got.first);
    if (uerr) return done({nullptr, false, uerr});
    const api::Service& old = *got.first->As<api::Service>();
    api::Service* svc = new_obj ? new_obj->As<api::Service>() : nullptr;
    if (svc == nullptr) return done({nullptr, false, apierrors::ToError(apierrors::NewBadRequest("not a Service object"))});
    // The service's own namespace must agree with that of the request; a mismatch is answered as a
    // conflict.
    if (!rest::ValidNamespace(ctx, svc->ObjectMeta)) {
      return done({nullptr, false,
                   apierrors::ToError(apierrors::NewConflict(
                       {"", "services"}, svc->ObjectMeta.Namespace,
                       base::InvalidArgument("Service.Namespace does not match the provided context")))});
    }
    // Validation works on a copy, so the state in got.first stays as it was read for the later
    // comparisons.
    api::Service old_copy = old;
    // Also ahead of any allocation, so the refusals up to here return directly without giving
    // anything back.
    if (auto errs = api::validation::ValidateServiceUpdate(*svc, old_copy); !errs.empty()) {
      return done({nullptr, false, Invalid(svc->ObjectMeta.Name, errs)});
    }
    auto u = std::make_shared<Updating>(service_ips_, node_ports_);
    u->ctx = ctx;
    u->then = then;
    u->done = std::move(done);
    u->old_obj = got.first;
    u->new_obj = new_obj;
    u->svc = svc;
    u->old_ports = CollectServiceNodePorts(old);
    u->assign = ShouldAssignNodePorts(*svc);
    // Continues with the ports, either at once or after an address has been taken.
    auto ports = [this, u] { UpdatePorts(u, 0); };
    // A type change may gain or lose the cluster IP.
    if (!HasAddress(old.Spec.ClusterIP) && old.Spec.ClusterIP != "None") {
      // The stored service has an empty cluster IP, as an ExternalName does. When it becomes a
      // ClusterIP service, it takes an address here; when it stays ExternalName without one,
      // AllocateClusterIP answers with an empty text and the ports follow.
      return AllocateClusterIP(*service_ips_, *svc, then, [u, ports](std::string ip, Error err) {
        // The address is the first thing an update takes, so there is nothing to give back yet.
        if (err) return u->done({nullptr, false, err});
        u->taken.ip_taken = std::move(ip);
        ports();
      });
    }
    if (HasAddress(old.Spec.ClusterIP) && svc->Spec.ClusterIP != old.Spec.ClusterIP) {
      // Only noted here. Taken::Commit releases it after the store has accepted the new state.
      u->taken.release_ip_on_commit = old.Spec.ClusterIP;
    }
    ports();
  });
}

rest::DeleteResult REST::Delete(const rest::Context& ctx, const std::string& name,
                                const metav1::DeleteOptions* options) const {
  std::optional<metav1::DeleteOptions> opts;
  // A null pointer becomes an empty optional; otherwise the options are copied, since the
  // asynchronous form takes them by value.
  if (options != nullptr) opts = *options;
  return base::RunWaiting<rest::DeleteResult>([&](auto here, auto done) { DeleteAsync(ctx, name, opts, here, done); });
}

namespace {

// A port a delete gives back: what it is, and whether a failed release goes
// to the process error handlers (the health-check port) or to the log.
struct ReleasedPort {
  int64_t port;
  // Not owned, so the text must outlive the chain of releases; the callers pass string literals.
  const char* what;
  bool handled;
};

// Gives each of `ports` back from `at` on, in order, a failure reported as
// `what` says; then `done`.
void ReleasePorts(std::shared_ptr<portallocator::PortAllocator> pa, std::vector<ReleasedPort> ports, size_t at,
                  std::string name, Executor then, std::function<void()> done) {
  // Also the way out for an empty list, which then calls `done` without touching the allocator.
  if (at == ports.size()) return done();
  // Read before the call, because the capture below moves `ports` away in the same argument list
  // and the order in which arguments are evaluated is not fixed.
  const int64_t port = ports[at].port;
  pa->ReleaseAsync(port, then,
                   [pa, ports = std::move(ports), at, name = std::move(name), then, done = std::move(done)](
                       Error err) mutable {
                     // A failure is reported and the chain goes on, so one bad release does not
                     // hold up the ports after it.
                     if (err) {
                       const ReleasedPort& p = ports[at];
                       std::string text = fmt::format("Error releasing service {} {} {}: {}", name, p.what, p.port,
                                                      err.Text());
                       if (p.handled) {
                         machinery::util::runtime::HandleError(base::Status(err.ToStatus().code(), std::move(text)));
                       } else {
                         base::LogError("{}", text);
                       }
                     }
                     // The captures are moved on into the next step, which is why the callback is
                     // mutable.
                     ReleasePorts(std::move(pa), std::move(ports), at + 1, std::move(name), std::move(then),
                                  std::move(done));
                   });
}

}  // namespace

void REST::DeleteAsync(const rest::Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> options,
                       std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const {
  registry_->GetAsync(ctx, name, {}, then, [this, ctx, name, options, then, done = std::move(done)](
                                               rest::ObjectResult got) mutable {
    if (got.second) return done({nullptr, false, got.second});
    // A copy of the service as it was before the delete. The callbacks read the address and the
    // ports to release from it when the store no longer has the object.
    auto svc = std::make_shared<const api::Service>(*got.first->As<api::Service>());
    registry_->DeleteAsync(ctx, name, options, then, [this, ctx, name, svc, then, done = std::move(done)](
                                                         rest::DeleteResult del) mutable {
      // A failed delete releases nothing, since the service may still be stored and using its
      // ports.
      if (del.err) return done(std::move(del));
      // Still held by finalizers: its address and ports stay its own.
      if (!del.deleted_immediately) return done(std::move(del));
      endpoint_store_->DeleteAsync(ctx, name, std::nullopt, then, [this, name, svc, then, done = std::move(done)](
                                                                     rest::DeleteResult ep) mutable {
        // A service need not have an endpoints object, so not found counts as done.
        if (ep.err && !apierrors::IsNotFound(ep.err)) return done({nullptr, false, ep.err});
        std::vector<ReleasedPort> ports;
        // The spec ports are released quietly, with failures in the log; the health-check port
        // below is marked for the process error handlers.
        for (int64_t port : CollectServiceNodePorts(*svc)) ports.push_back({port, "node port", false});
        if (HealthChecksOn() && api::helper::NeedsHealthCheck(*svc)) {
          const int32_t port = api::helper::GetServiceHealthCheckNodePort(*svc);
          if (port > 0) ports.push_back({port, "health check node port", true});
        }
        // "None" is turned into an empty text, which ReleaseClusterIP passes over.
        const std::string ip = HasAddress(svc->Spec.ClusterIP) ? svc->Spec.ClusterIP : "";
        ReleaseClusterIP(*service_ips_, ip, then, [this, name, ports = std::move(ports), then, done = std::move(done)]() mutable {
          // Runs after the address release was answered; the ports then go back one after the
          // other.
          ReleasePorts(node_ports_, std::move(ports), 0, name, then, [done = std::move(done)] {
            metav1::Status ok;
            // Success is answered even if a release failed, because the service itself is gone
            // from the store.
            ok.Status_ = metav1::kStatusSuccess;
            done({runtime::MakeObject(std::move(ok)), true, {}});
          });
        });
      });
    });
  });
}

std::pair<rest::Location, Error> REST::ResourceLocation(const rest::Context& ctx, const std::string& id) const {
  net::SchemeNamePort snp = net::SplitSchemeNamePort(id);
  // The id carries an optional scheme and port around the service name; one that does not split
  // that way is the client's error.
  if (!snp.valid) {
    return {{}, apierrors::ToError(apierrors::NewBadRequest(
                    fmt::format("invalid service request {}", apierrors::Quote(id))))};
  }
  std::string port_name = snp.port;
  // A port part that reads as a decimal integer, with its sign, is a service
  // port number; anything else is a port name.
  std::string_view digits = snp.port;
  // from_chars accepts a minus sign but no plus sign, so a plus is cut off when a digit follows.
  // "+80" is port 80, while "+-80" stays a name.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] >= '0' && digits[1] <= '9') digits.remove_prefix(1);
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole text must be used up: "80a" stops early and counts as a name, as does a number too
  // large for int64_t. "-80" is a number, which then has to match a service port.
  if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
    // The service is read just for a numeric port; a port name is compared with the endpoints
    // directly.
    auto [obj, err] = registry_->Get(ctx, snp.name, {});
    if (err) return {{}, err};
    const api::Service& svc = *obj->As<api::Service>();
    bool found = false;
    for (const api::ServicePort& p : svc.Spec.Ports) {
      if (p.Port == number) {
        // Endpoint ports are matched by name below, and their numbers may differ from the
        // service's, so the number is translated into the name of the service port.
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
  // Must come before the random start, which needs at least one subset to choose from.
  if (ep.Subsets.empty()) return {{}, none(snp.name)};
  // Starts at a random subset and goes round all of them once: with three subsets and start 2, the
  // order is 2, 0, 1. This spreads requests but still finds a match wherever it is.
  const size_t start = static_cast<size_t>(machinery::util::rand::Intn(static_cast<int64_t>(ep.Subsets.size())));
  for (size_t k = 0; k < ep.Subsets.size(); k++) {
    const api::EndpointSubset& ss = ep.Subsets[(start + k) % ep.Subsets.size()];
    // Endpoint addresses are written by clients: only ones that are safe to
    // reach from the API server take part.
    std::vector<const api::EndpointAddress*> ready;
    for (const api::EndpointAddress& a : ss.Addresses) {
      // CheckProxyTarget answers with an error for an address that must not be reached, so an
      // address is kept when there is none.
      if (!corestore::CheckProxyTarget(a.IP)) ready.push_back(&a);
    }
    // Also ensures that the random pick below has at least one address to choose from.
    if (ready.empty()) continue;
    for (const api::EndpointPort& p : ss.Ports) {
      // A subset without a port of this name is left behind, and the search goes on with the next
      // one.
      if (p.Name != port_name) continue;
      // A second random choice, among the ready addresses of the subset that matched.
      const auto* a = ready[static_cast<size_t>(machinery::util::rand::Intn(static_cast<int64_t>(ready.size())))];
      rest::Location loc;
      loc.url.scheme = snp.scheme;
      loc.url.host = net::JoinHostPort(a->IP, std::to_string(p.Port));
      // The request goes out over the transport given to the constructor.
      loc.transport = proxy_transport_;
      return {loc, {}};
    }
  }
  // Names the whole id and not just the service, because the service does have subsets, but none
  // with both a usable address and the requested port.
  return {{}, none(id)};
}

}  // namespace unicorv::pkg::registry::core::service
