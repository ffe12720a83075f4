/*
 * Builds the fixtures that registry tests share. Hoard starts from an embedded store and fills one
 * storage config from it, and the getters it hands out turn that config into per-resource REST
 * options. The remaining helpers unpack errors and make sample pods and contexts. A getter shares
 * ownership of the config but not of the store, so the Hoard must outlive whatever was built
 * through it.
 */
#include "pkg/registry/registrytest/registrytest.h"

#include "machinery/api/errors/errors.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "server/registry/generic/registry/storage_factory.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::pkg::registry::registrytest {

base::Result<generic::RESTOptions> Options::GetRESTOptions(
    const machinery::runtime::schema::GroupResource& resource) const {
  generic::RESTOptions o;
  o.StorageConfig = config_;
  // With cached_ false, reads and writes go straight to the store with no watch cache between.
  o.Decorator = cached_ ? server::registry::generic::registry::StorageWithCacher(100)
                        : generic::StorageDecorator(generic::UndecoratedStorage);
  o.EnableGarbageCollection = true;
  o.DeleteCollectionWorkers = 1;
  // Only the resource name goes into the prefix; the group plays no part.
  o.ResourcePrefix = resource.Resource;
  return o;
}

Hoard::Hoard() {
  pkg::api::install::InstallDefault();
  config_ = std::make_shared<server::storage::storagebackend::Config>();
  config_->Type = server::storage::storagebackend::kStorageTypeHoard3;
  config_->Prefix = "/registry";
  // The URL can be read here because store_ is declared before config_ and so is already
  // constructed.
  config_->ServerList = {store_.ClientURL()};
  config_->Codec = server::storage::testing::CoreProtobufCodec();
  config_->Copier = &pkg::api::Scheme();
}

std::shared_ptr<const generic::RESTOptionsGetter> Hoard::options(bool cached) const {
  return std::make_shared<Options>(config_, cached);
}

// The key must start with a slash: "/pods/ns/a" is looked up as "/registry/pods/ns/a". A failed
// read, a missing key, a key with no lease and an expired lease all give 0, so 0 alone doesn't
// prove that the key exists.
int64_t Hoard::TTL(const std::string& key) const {
  namespace clientv3 = ::unicorv::hoard::clientv3;
  auto c = client();
  auto r = c->kv().Get(clientv3::Context(), "/registry" + key);
  int64_t ttl = 0;
  if (r.ok() && r->kvs_size() > 0 && r->kvs(0).lease() != 0) {
    auto t = c->lease().TimeToLive(clientv3::Context(), r->kvs(0).lease());
    if (t.ok() && t->ttl() > 0) ttl = t->ttl();
  }
  (void)c->Close();
  return ttl;
}

int Code(const machinery::util::errors::Error& err) {
  const auto* s = machinery::api::errors::AsStatusError(err);
  return s ? s->ErrStatus.Code : 0;
}

// Gives an empty list for a plain error or a status without details. Repeated fields are kept.
std::vector<std::string> CauseFields(const machinery::util::errors::Error& err) {
  std::vector<std::string> out;
  const auto* s = machinery::api::errors::AsStatusError(err);
  if (s && s->ErrStatus.Details) {
    for (const auto& c : s->ErrStatus.Details->Causes) out.push_back(c.Field);
  }
  return out;
}

pkg::api::Pod ValidPod(const std::string& ns, const std::string& name) {
  pkg::api::Pod p;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.Namespace = ns;
  pkg::api::Container c;
  c.Name = "app";
  c.Image = "busybox";
  // The policies are set by hand because nothing here fills in defaults.
  c.TerminationMessagePolicy = "File";
  c.ImagePullPolicy = "IfNotPresent";
  p.Spec.Containers.push_back(c);
  p.Spec.RestartPolicy = "Always";
  p.Spec.DNSPolicy = "ClusterFirst";
  return p;
}

Context NamespaceContext(const std::string& ns) {
  Context ctx;
  // An empty name leaves the context without a namespace, as cluster-scoped calls need.
  if (!ns.empty()) ctx = server::endpoints::request::WithNamespace(ctx, ns);
  return ctx;
}

}  // namespace unicorv::pkg::registry::registrytest
