/*
 * Builds the four deployment storages over one main store and carries out rollback requests.
 * NewStorage makes the main store first, then derives the status copy, the scale view and the
 * rollback handler from it, so a write through one is seen through the others. A rollback request
 * is checked, turned into a storage key and applied by a guaranteed update that edits the stored
 * deployment. The outcome, an error or a success status, reaches the caller through the done
 * callback.
 */
#include "pkg/registry/extensions/deployment/storage/storage.h"

#include <fmt/format.h>

#include "base/waiting_executor.h"
#include "machinery/api/errors/errors.h"
#include "pkg/apis/extensions/validation/validation.h"
#include "pkg/registry/extensions/deployment/strategy.h"
#include "server/endpoints/request/context.h"
#include "server/registry/generic/errors.h"
#include "pkg/printers/storage/storage.h"

namespace unicorv::pkg::registry::extensions::deployment::storage {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;
namespace generic = ::unicorv::server::registry::generic;
namespace validation = ::unicorv::pkg::apis::extensions::validation;

namespace {

// Tells the generic scale storage where a deployment keeps its replica counts and selector. The
// accessors do not check the type, so they must be given a deployment. The meta accessor returns a
// pointer into the object, valid only while that object lives.
scale::Mapping DeploymentScale() {
  scale::Mapping m;
  m.resource = "deployments/scale";
  m.meta = [](const rest::ObjectPtr& o) -> metav1::ObjectMeta* { return &o->As<ext::Deployment>()->ObjectMeta; };
  m.spec_replicas = [](const rest::ObjectPtr& o) { return o->As<ext::Deployment>()->Spec.Replicas; };
  m.status_replicas = [](const rest::ObjectPtr& o) { return o->As<ext::Deployment>()->Status.Replicas; };
  m.selector = [](const rest::ObjectPtr& o) { return o->As<ext::Deployment>()->Spec.Selector; };
  m.set_replicas = [](rest::ObjectPtr& o, int32_t n) { o->As<ext::Deployment>()->Spec.Replicas = n; };
  return m;
}

}  // namespace

rest::ObjectPtr RollbackREST::New() const { return runtime::MakeObject(ext::DeploymentRollback{}); }

rest::ObjectResult RollbackREST::Create(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj,
                                        bool) const {
  // Capturing by reference works because this frame waits for the answer, so CreateAsync has to
  // call done on every path.
  return base::RunWaiting<rest::ObjectResult>(
      [&](auto here, auto done) { CreateAsync(ctx, name, obj, false, here, done); });
}

void RollbackREST::CreateAsync(const rest::Context& ctx, const std::string& name, const rest::ObjectPtr& obj, bool,
                               std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const {
  // Refusals made before the store is reached call done directly, before this method returns, and
  // leave `then` unused.
  const ext::DeploymentRollback* in = obj ? obj->As<ext::DeploymentRollback>() : nullptr;
  if (in == nullptr) {
    return done({nullptr, apierrors::ToError(apierrors::NewBadRequest(
                              "not a DeploymentRollback: " + (obj ? obj->TypeName() : std::string("<nil>"))))});
  }
  // A copy, because an omitted name is filled in from the URL while the caller's body stays as
  // sent. The fill has to precede the comparison, or a body without a name would be refused.
  ext::DeploymentRollback rb = *in;
  if (rb.Name.empty()) rb.Name = name;
  if (rb.Name != name) {
    return done({nullptr, apierrors::ToError(apierrors::NewBadRequest(
                              fmt::format("name in URL {} does not match name in body {}", apierrors::Quote(name),
                                          apierrors::Quote(rb.Name))))});
  }
  if (auto errs = validation::ValidateDeploymentRollback(rb); !errs.empty()) {
    return done({nullptr, apierrors::ToError(apierrors::NewInvalid({ext::kGroupName, "DeploymentRollback"}, name, errs))});
  }
  auto [key, kerr] = store_->KeyFunc(ctx, name);
  if (kerr) return done({nullptr, kerr});
  auto out = runtime::MakeObject(ext::Deployment{});
  // The update function owns its copy of the request, since it can run after this method has
  // returned and again after a conflict.
  store_->Storage->GuaranteedUpdateAsync(
      ctx, key, out, false, std::nullopt,
      server::storage::SimpleUpdate([rb](rest::ObjectPtr current) -> std::pair<rest::ObjectPtr, rest::Error> {
        ext::Deployment* d = current ? current->As<ext::Deployment>() : nullptr;
        if (d == nullptr) {
          return {nullptr, base::Internal("unexpected object: " + (current ? current->TypeName() : std::string("<nil>")))};
        }
        // Merged key by key: stored keep=1 and swap=old with a request of swap=new leave keep=1
        // and swap=new.
        for (const auto& [k, v] : rb.UpdatedAnnotations) d->ObjectMeta.Annotations[k] = v;
        // Replaces a rollback that is still recorded, so the latest request wins.
        d->Spec.RollbackTo = rb.RollbackTo;
        return {current, {}};
      }),
      nullptr, std::move(then), [name, done = std::move(done)](rest::Error err) {
        if (err) {
          const apierrors::QualifiedResource qr{ext::kGroupName, "deployments"};
          // Storage errors are mapped to API errors that name this deployment, such as 404 when it
          // is missing. What is still no status error after both steps is wrapped as an internal
          // error.
          err = generic::InterpretGetError(err, qr, name);
          err = generic::InterpretUpdateError(err, qr, name);
          if (apierrors::AsStatusError(err) == nullptr) err = apierrors::ToError(apierrors::NewInternalError(err));
          return done({nullptr, err});
        }
        metav1::Status s;
        s.Status_ = metav1::kStatusSuccess;
        s.Code = 200;
        s.Message = fmt::format("rollback request for deployment {} succeeded", apierrors::Quote(name));
        done({runtime::MakeObject(std::move(s)), {}});
      });
}

base::Result<DeploymentStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("deployments", deployment::Strategy());
  cfg.group = ext::kGroupName;
  cfg.new_func = [] { return runtime::MakeObject(ext::Deployment{}); };
  cfg.new_list_func = [] { return runtime::MakeObject(ext::DeploymentList{}); };
  cfg.attrs = deployment::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  auto main = corestore::NewREST(std::move(getter), cfg, {"deploy"}, {"all"});
  // The lines below dereference the main store, so a failure has to end here.
  if (!main.ok()) return main.status();
  DeploymentStorage s;
  s.Deployment = *main;
  // Works on a copy, so the main store keeps its own update strategy.
  s.Status = std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(**main, deployment::StatusStrategy()));
  s.Scale = std::make_shared<ScaleREST>(*main, DeploymentScale());
  s.Rollback = std::make_shared<RollbackREST>(*main);
  return s;
}

}  // namespace unicorv::pkg::registry::extensions::deployment::storage
