/*
 * Serves the scale of replication controllers through the extensions group. The generic ScaleREST
 * does the work, and the mapping built here tells it how to read and change a controller. The
 * mapping also fixes how errors are named and reported.
 */
#include "pkg/registry/extensions/controller/storage/storage.h"

#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::registry::extensions::controller::storage {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace api = ::unicorv::pkg::api;

rest::ObjectPtr RcREST::New() const { return runtime::MakeObject(ext::ReplicationControllerDummy{}); }

ContainerStorage NewStorage(std::shared_ptr<const scale::Store> controllers) {
  scale::Mapping m;
  m.resource = "replicationcontrollers/scale";
  // Points into the controller itself, so changes made through it reach the object.
  m.meta = [](const rest::ObjectPtr& o) -> metav1::ObjectMeta* { return &o->As<api::ReplicationController>()->ObjectMeta; };
  m.spec_replicas = [](const rest::ObjectPtr& o) { return o->As<api::ReplicationController>()->Spec.Replicas; };
  m.status_replicas = [](const rest::ObjectPtr& o) { return o->As<api::ReplicationController>()->Status.Replicas; };
  // A controller's selector is a plain label map, so it fills MatchLabels and no match expressions
  // are set.
  m.selector = [](const rest::ObjectPtr& o) -> std::optional<metav1::LabelSelector> {
    metav1::LabelSelector s;
    s.MatchLabels = o->As<api::ReplicationController>()->Spec.Selector;
    return s;
  };
  m.set_replicas = [](rest::ObjectPtr& o, int32_t n) { o->As<api::ReplicationController>()->Spec.Replicas = n; };
  m.wrong_type = "wrong object passed to Scale update: ";
  m.invalid_named_by_scale = true;
  // Whatever the cause, a failed write becomes a Conflict, with the original error kept inside it.
  m.write_error = [](const rest::Error& err, const std::string& name) {
    return apierrors::ToError(apierrors::NewConflict({ext::kGroupName, "replicationcontrollers/scale"}, name, err));
  };
  return ContainerStorage{std::make_shared<RcREST>(),
                          std::make_shared<scale::ScaleREST>(std::move(controllers), std::move(m))};
}

}  // namespace unicorv::pkg::registry::extensions::controller::storage
