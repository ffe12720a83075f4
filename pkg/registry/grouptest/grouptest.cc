/*
 * Prepares what a group's storage test needs before it can build a store. Options first makes sure
 * the groups are installed, then builds a JSON codec for the requested versions from the
 * process-wide codec factory and puts it into a copy of the embedded store's configuration.
 * ValidTemplate stands apart from that path and touches no shared state.
 */
#include "pkg/registry/grouptest/grouptest.h"

#include "machinery/runtime/codec.h"
#include "pkg/api/register.h"
#include "pkg/apis/admissionregistration/install/install.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/apis/authentication/install/install.h"
#include "pkg/apis/authorization/install/install.h"
#include "pkg/apis/autoscaling/install/install.h"
#include "pkg/apis/batch/install/install.h"
#include "pkg/apis/certificates/install/install.h"
#include "pkg/apis/extensions/install/install.h"
#include "pkg/apis/networking/install/install.h"
#include "pkg/apis/policy/install/install.h"
#include "pkg/apis/settings/install/install.h"
#include "pkg/apis/storage/install/install.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::pkg::registry::grouptest {

namespace runtime = ::unicorv::machinery::runtime;

void InstallGroups() {
  // The initializer of a function-local static runs once, and concurrent first callers wait for it
  // to finish. Tests can therefore call this repeatedly without registering a group twice.
  static const bool done = [] {
    pkg::apis::admissionregistration::install::InstallDefault();
    pkg::apis::apps::install::InstallDefault();
    pkg::apis::authentication::install::InstallDefault();
    pkg::apis::authorization::install::InstallDefault();
    pkg::apis::autoscaling::install::InstallDefault();
    pkg::apis::batch::install::InstallDefault();
    pkg::apis::certificates::install::InstallDefault();
    pkg::apis::extensions::install::InstallDefault();
    pkg::apis::networking::install::InstallDefault();
    pkg::apis::policy::install::InstallDefault();
    pkg::apis::settings::install::InstallDefault();
    pkg::apis::storage::install::InstallDefault();
    return true;
  }();
  (void)done;
}

std::shared_ptr<const generic::RESTOptionsGetter> Options(const registrytest::Hoard& hoard,
                                                          std::vector<schema::GroupVersion> versions) {
  // Comes first so that the groups' kinds are registered before a codec that depends on them is
  // put to use.
  InstallGroups();
  const auto& f = pkg::api::Codecs();
  auto [info, found] = runtime::SerializerInfoForMediaType(f.SupportedMediaTypes(), "application/json");
  auto codec = f.CodecForVersions(info.Serializer, f.UniversalDeserializer(),
                                  std::make_shared<schema::GroupVersions>(std::move(versions)), nullptr);
  // A copy, because the codec is set on it next: options built from one hoard for different
  // versions must not overwrite each other's codec.
  auto cfg = std::make_shared<server::storage::storagebackend::Config>(*hoard.config());
  cfg->Codec = codec;
  return std::make_shared<registrytest::Options>(cfg, false);
}

// The caller picks the labels, so that they can agree with the selector of whatever object embeds
// the template.
pkg::api::PodTemplateSpec ValidTemplate(std::map<std::string, std::string> labels) {
  pkg::api::PodTemplateSpec t;
  t.ObjectMeta.Labels = std::move(labels);
  pkg::api::Container c;
  c.Name = "app";
  c.Image = "busybox";
  // The policies are spelled out so that the template does not depend on defaulting having run
  // before validation.
  c.TerminationMessagePolicy = "File";
  c.ImagePullPolicy = "IfNotPresent";
  t.Spec.Containers.push_back(c);
  t.Spec.RestartPolicy = "Always";
  t.Spec.DNSPolicy = "ClusterFirst";
  return t;
}

}  // namespace unicorv::pkg::registry::grouptest
