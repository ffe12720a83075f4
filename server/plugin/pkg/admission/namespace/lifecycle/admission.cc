/*
 * Decides whether a write may go ahead from the state of the namespace it targets. The lister and
 * the client have to be set before Admit runs, as it may dereference either; Validate reports an
 * absent one. Admit first settles requests that need no lookup, waits for the cache to sync, reads
 * the namespace there and turns to a live read when that answer cannot be relied on. Namespace
 * deletes passing through Admit feed the memory that later calls consult for this choice.
 */
#include "server/plugin/pkg/admission/namespace/lifecycle/admission.h"

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"
#include "server/admission/errors.h"

namespace unicorv::server::plugin::pkg::admission::namespace_::lifecycle {

namespace apierrors = machinery::api::errors;
using admission::Error;
using admission::Operation;

namespace {

constexpr auto kForceLiveLookupTTL = std::chrono::seconds(30);
constexpr int kForceLiveLookupEntries = 100;
// A create in an unknown namespace is delayed by this much before the cache is read a second time.
constexpr auto kMissingNamespaceWait = std::chrono::milliseconds(50);

bool IsNamespaceKind(const admission::Attributes& a) {
  return a.GetKind().Group.empty() && a.GetKind().Kind == "Namespace";
}

}  // namespace

// Each plugin made here starts without lister and client, so Validate fails until the initializers
// have set both.
void Register(admission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<admission::InterfacePtr> {
    return admission::InterfacePtr(std::make_shared<Lifecycle>(
        std::set<std::string>{::unicorv::pkg::api::kNamespaceDefault, ::unicorv::pkg::api::kNamespaceSystem,
                              "corv-public"}));
  });
}

// The handler and the lookup cache are built from clock_, which therefore has to stay declared
// before them.
Lifecycle::Lifecycle(std::set<std::string> immortal, base::clock::Clock* clock)
    : clock_(clock ? clock : &base::clock::RealClock::Get()),
      handler_({Operation::kCreate, Operation::kUpdate, Operation::kDelete}, clock_),
      immortal_(std::move(immortal)),
      force_live_lookup_(kForceLiveLookupEntries, *clock_) {}

void Lifecycle::SetExternalCorvClientSet(std::shared_ptr<initializer::ExternalClientSet> client) {
  client_ = std::move(client);
}

void Lifecycle::SetExternalCorvInformerFactory(std::shared_ptr<initializer::ExternalInformerFactory> factory) {
  if (!factory) return;
  SetNamespaceLister(factory->Namespaces(), factory->NamespacesHaveSynced());
}

// The lister comes with its readiness check, so that Admit does not read a cache that is still
// filling.
void Lifecycle::SetNamespaceLister(std::shared_ptr<const initializer::NamespaceLister> lister,
                                   std::function<bool()> synced) {
  lister_ = std::move(lister);
  handler_.SetReadyFunc(std::move(synced));
}

Error Lifecycle::Validate() const {
  if (!lister_) return Error(base::FailedPrecondition("missing namespaceLister"));
  if (!client_) return Error(base::FailedPrecondition("missing client"));
  return {};
}

Error Lifecycle::Admit(const admission::request::Context& ctx, const admission::Attributes& a) {
  const Operation op = a.GetOperation();
  // The permanent namespaces stay.
  if (op == Operation::kDelete && IsNamespaceKind(a) && immortal_.contains(a.GetName())) {
    const auto& r = a.GetResource();
    return apierrors::ToError(apierrors::NewForbidden({r.Group, r.Resource}, a.GetName(),
                                                      Error(base::FailedPrecondition("this namespace may not be deleted"))));
  }

  // Outside any namespace: remember deletes, since the cache will show the
  // namespace as active for a while.
  if (a.GetNamespace().empty() || IsNamespaceKind(a)) {
    if (op == Operation::kDelete) force_live_lookup_.Add(a.GetName(), true, kForceLiveLookupTTL);
    return {};
  }

  // Access reviews are answered in any namespace, existing or not.
  if (a.GetResource().Group == "authorization.cvz.internal" && a.GetResource().Resource == "localsubjectaccessreviews") {
    return {};
  }

  // Before the sync, a namespace absent from the cache would say nothing about whether it exists.
  if (!handler_.WaitForReady(ctx)) {
    // A request that ended while it waited is answered with its own end.
    if (base::Status why = ctx.Err(); !why.ok()) return Error(why);
    return admission::NewForbidden(a, Error(base::Unavailable("not yet ready to handle request")));
  }

  const std::string& name = a.GetNamespace();
  initializer::NamespacePtr ns;
  bool exists = false;
  // Not found is no error here: it leaves exists false, and the caller goes on to wait or read
  // live. Other failures end the request as internal errors.
  auto read_cache = [&]() -> Error {
    auto got = lister_->Get(name);
    if (got.err) {
      if (apierrors::IsNotFound(got.err)) return {};
      return apierrors::ToError(apierrors::NewInternalError(got.err));
    }
    ns = std::move(got.ns);
    exists = ns != nullptr;
    return {};
  };
  if (Error err = read_cache()) return err;

  // A namespace created a moment ago may not have reached the cache yet.
  if (!exists && op == Operation::kCreate) {
    // A false result means the request ended during the wait, so its own error is returned.
    if (!clock_->Sleep(kMissingNamespaceWait, ctx.Done())) return Error(ctx.Err());
    if (Error err = read_cache()) return err;
    if (exists) {
      UNICORV_V(4)("found {} in cache after waiting", name);
    }
  }

  // Say a namespace is deleted at 0 s. A request at 10 s that finds it active in the cache
  // triggers a live read; at 31 s the entry has expired and the cache is believed again. A cached
  // phase other than active needs no live read.
  const bool force_live = exists && force_live_lookup_.Get(name).has_value() &&
                          ns->Status.Phase == ::unicorv::pkg::api::kNamespaceActive;
  if (!exists || force_live) {
    auto live = client_->GetNamespace(ctx, name);
    if (live.err) {
      // Passed on unwrapped, so the client learns that the namespace does not exist; this holds
      // for updates and deletes as well as creates.
      if (apierrors::IsNotFound(live.err)) return live.err;
      return apierrors::ToError(apierrors::NewInternalError(live.err));
    }
    ns = std::move(live.ns);
    UNICORV_V(4)("found {} via storage lookup", name);
  }

  // Updates and deletes still pass while the namespace is terminating, so its remaining content
  // can be removed.
  if (op == Operation::kCreate && ns && ns->Status.Phase == ::unicorv::pkg::api::kNamespaceTerminating) {
    return admission::NewForbidden(
        a, Error(base::FailedPrecondition(fmt::format(
               "unable to create new content in namespace {} because it is being terminated.", name))));
  }
  return {};
}

}  // namespace unicorv::server::plugin::pkg::admission::namespace_::lifecycle
