/*
 * Checks the set of registered plugin names, then runs a real chain of five plugins over in-memory
 * data. One fake object stands behind nearly all the listers and clients; two initializers hand it
 * to the plugins as the chain is built. Pods are then created through the chain, and the test
 * reads both the altered pod and the quota usage written back to the fake. The last checks cover
 * chains that cannot be built.
 */
#include "pkg/corvapiserver/plugins/plugins.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/corvapiserver/admission/initializer.h"
#include "plugin/pkg/admission/listers/listers.h"
#include "server/admission/attributes.h"
#include "server/admission/config.h"
#include "server/admission/initializer/initializer.h"
#include "server/plugin/pkg/admission/namespace/lifecycle/admission.h"

namespace unicorv::pkg::corvapiserver::plugins {
namespace {

namespace apierrors = machinery::api::errors;
namespace sadmission = server::admission;
namespace initializer = server::admission::initializer;
namespace listers = ::unicorv::plugin::pkg::admission::listers;
using machinery::api::resource::MustParse;
using sadmission::Error;

TEST(RegisterAllAdmissionPlugins, EveryBuiltName) {
  sadmission::Plugins plugins;
  // Lifecycle is not among the plugins the function under test adds, so it is registered first and
  // accounts for one of the 26 expected names.
  server::plugin::pkg::admission::namespace_::lifecycle::Register(plugins);
  RegisterAllAdmissionPlugins(plugins);
  // The names are expected in alphabetical order, not in the order of registration, so a new
  // plugin's name has to be inserted at its sorted place.
  EXPECT_EQ(plugins.Registered(),
            (std::vector<std::string>{"AlwaysAdmit", "AlwaysDeny", "AlwaysPullImages", "DefaultStorageClass",
                                      "DefaultTolerationSeconds", "DenyEscalatingExec", "DenyExecOnPrivileged",
                                      "GenericAdmissionWebhook", "ImagePolicyWebhook", "InitialResources", "Initializers",
                                      "LimitPodHardAntiAffinityTopology", "LimitRanger", "NamespaceAutoProvision",
                                      "NamespaceExists", "NamespaceLifecycle", "NodeRestriction",
                                      "OwnerReferencesPermissionEnforcement", "PersistentVolumeLabel",
                                      "PodNodeSelector", "PodPreset", "PodSecurityPolicy", "PodTolerationRestriction", "ResourceQuota", "SecurityContextDeny",
                                      "ServiceAccount"}));
  // A second registration of the same names ends the process.
  EXPECT_EXIT(RegisterAllAdmissionPlugins(plugins), ::testing::ExitedWithCode(255), "");
}

// Every source the launcher's plugins read, over fixed data.
struct Fakes : initializer::NamespaceLister,
               initializer::ExternalClientSet,
               initializer::ExternalInformerFactory,
               listers::LimitRangeLister,
               listers::ServiceAccountLister,
               listers::StorageClassLister,
               listers::QuotaStore,
               std::enable_shared_from_this<Fakes> {
  // Any name yields an active namespace, so the lifecycle plugin has no reason to refuse the pods
  // created in "team".
  initializer::NamespaceResult Get(const std::string& name) const override {
    auto ns = std::make_shared<api::Namespace>();
    ns->ObjectMeta.Name = name;
    ns->Status.Phase = "Active";
    return {ns, {}};
  }
  initializer::NamespaceResult GetNamespace(const sadmission::request::Context&, const std::string& name) override {
    return Get(name);
  }
  // Works only while the object is owned by a shared_ptr; on a stack instance shared_from_this
  // would throw. The test creates it with make_shared.
  std::shared_ptr<const initializer::NamespaceLister> Namespaces() override { return shared_from_this(); }
  // Reports synced from the start, so nothing has to wait for a cache to fill.
  std::function<bool()> NamespacesHaveSynced() override {
    return [] { return true; };
  }
  listers::Got<std::vector<api::LimitRange>> List(const std::string&) const override { return {{range}, {}}; }
  listers::Got<api::ServiceAccount> Get(const std::string&, const std::string&) const override { return {account, {}}; }
  // Not an override: the separate secret lister below forwards to it.
  listers::Got<std::vector<api::Secret>> ListSecrets() const { return {{token}, {}}; }
  // An empty list without an error. The storage class plugin gets its lister, while the pods
  // created here need no class.
  listers::Got<std::vector<::unicorv::pkg::apis::storage::StorageClass>> List() const override { return {}; }
  listers::Got<std::vector<api::ResourceQuota>> List(const sadmission::request::Context&,
                                                     const std::string&) override {
    return {{quota}, {}};
  }
  // Imitates the store's optimistic locking: an update is accepted only if it carries the current
  // resource version, otherwise it gets a Conflict and the stored quota stays as it was.
  listers::Got<api::ResourceQuota> UpdateStatus(const sadmission::request::Context&,
                                                const api::ResourceQuota& q) override {
    if (q.ObjectMeta.ResourceVersion != quota.ObjectMeta.ResourceVersion) {
      return {{}, apierrors::ToError(apierrors::NewConflict({"", "resourcequotas"}, q.ObjectMeta.Name, Error()))};
    }
    quota = q;
    // Each accepted write changes the version, "1" to "1+" and then "1++", so a writer still
    // holding "1" is turned away.
    quota.ObjectMeta.ResourceVersion += "+";
    return {quota, {}};
  }

  // One record of each kind, filled in by the test before the chain runs. Only the quota changes
  // afterwards, through UpdateStatus.
  api::LimitRange range;
  api::ServiceAccount account;
  api::Secret token;
  api::ResourceQuota quota;
};

// The secret lister's List clashes with the limit range lister's by
// signature; it gets its own object.
struct Secrets : listers::SecretLister {
  // Shares ownership, so the fakes live at least as long as this lister.
  explicit Secrets(std::shared_ptr<Fakes> f) : fakes(std::move(f)) {}
  listers::Got<std::vector<api::Secret>> List(const std::string&) const override { return fakes->ListSecrets(); }
  std::shared_ptr<Fakes> fakes;
};

TEST(RegisterAllAdmissionPlugins, TheLaunchersChainThroughBothInitializers) {
  auto fakes = std::make_shared<Fakes>();
  api::LimitRangeItem item;
  item.Type = "Container";
  // The limit and request defaults differ on purpose: the later checks for 128Mi can then tell
  // that the request was filled from the request default and not from the limit.
  item.Default = {{"memory", MustParse("256Mi")}};
  item.DefaultRequest = {{"memory", MustParse("128Mi")}};
  fakes->range.Spec.Limits = {item};
  fakes->account.ObjectMeta.Name = "default";
  fakes->account.ObjectMeta.Namespace = "team";
  // The account and its token refer to each other: the account lists the secret by name, and the
  // secret has the token type and names the account in an annotation.
  fakes->account.Secrets = {{.Name = "default-token-x"}};
  fakes->token.ObjectMeta.Name = "default-token-x";
  fakes->token.ObjectMeta.Namespace = "team";
  fakes->token.Type = api::kSecretTypeServiceAccountToken;
  fakes->token.ObjectMeta.Annotations = {{api::kServiceAccountNameKey, "default"}};
  fakes->quota.ObjectMeta.Name = "pods";
  fakes->quota.ObjectMeta.ResourceVersion = "1";
  // The pod count is the tight limit. Two pods would request 2 x 128Mi = 256Mi, well under 1Gi, so
  // only the count of 1 can refuse the second pod.
  fakes->quota.Spec.Hard = {{"pods", MustParse("1")}, {"requests.memory", MustParse("1Gi")}};
  fakes->quota.Status.Used = {{"pods", MustParse("0")}, {"requests.memory", MustParse("0")}};

  auto sources = std::make_shared<listers::Sources>();
  sources->limit_ranges = fakes;
  sources->service_accounts = fakes;
  sources->secrets = std::make_shared<Secrets>(fakes);
  sources->storage_classes = fakes;
  sources->quotas = fakes;
  auto cluster = std::make_shared<admission::PluginInitializer>();
  cluster->informers = sources;
  // The same fake serves as both the client and the informer factory, so live reads and cached
  // reads agree.
  auto generic = std::make_shared<initializer::PluginInitializer>(fakes, fakes, nullptr);
  // Each plugin is offered to both initializers, as the chain mixes plugins that need the
  // cluster's listers with one that needs the generic namespace sources.
  sadmission::PluginInitializers both({cluster, generic});

  sadmission::Plugins plugins;
  server::plugin::pkg::admission::namespace_::lifecycle::Register(plugins);
  RegisterAllAdmissionPlugins(plugins);
  auto none = sadmission::NewConfigProvider(nullptr);
  const std::vector<std::string> names = {"NamespaceLifecycle", "LimitRanger", "ServiceAccount", "DefaultStorageClass",
                                          "ResourceQuota"};
  auto chain = plugins.NewFromPlugins(names, *none, both);
  ASSERT_TRUE(chain.ok()) << chain.status().ToString();

  // Returns the admission error together with the pod as the chain left it. The pod is read back
  // from the runtime object, because that is what the plugins alter.
  auto create = [&](const std::string& name) {
    api::Pod pod;
    pod.ObjectMeta.Name = name;
    pod.Spec.Containers.resize(1);
    pod.Spec.Containers[0].Name = "app";
    auto obj = machinery::runtime::MakeObject(pod);
    Error err = (*chain)->Admit(sadmission::request::Context(),
                                sadmission::AttributesRecord({"", "v1", "Pod"}, "team", name, {"", "v1", "pods"}, "",
                                                             sadmission::Operation::kCreate, obj, nullptr, nullptr));
    return std::make_pair(err, *obj->As<api::Pod>());
  };
  auto [err, pod] = create("first");
  ASSERT_FALSE(err) << err.Text();
  // The pod was sent without an account name, memory request or volume; these checks show that the
  // plugins supplied all three.
  EXPECT_EQ(pod.Spec.ServiceAccountName, "default");
  EXPECT_EQ(pod.Spec.Containers[0].Resources.Requests.at("memory"), MustParse("128Mi"));
  ASSERT_EQ(pod.Spec.Volumes.size(), 1u);
  EXPECT_EQ(pod.Spec.Volumes[0].VolumeSource.Secret->SecretName, "default-token-x");
  // The quota saw the defaulted request: LimitRanger runs before it.
  EXPECT_EQ(fakes->quota.Status.Used.at("requests.memory"), MustParse("128Mi"));
  // The first pod brought the used count to 1, so another would make 2 against a hard limit of 1.
  EXPECT_TRUE(apierrors::IsForbidden(create("second").first));

  // A name without a plugin behind it.
  EXPECT_EQ(plugins.NewFromPlugins({"NoSuchPlugin"}, *none, both).status().message(),
            "Unknown admission plugin: NoSuchPlugin");
  // Without the sources the plugins say what they miss.
  auto bare = std::make_shared<admission::PluginInitializer>();
  // This initializer has no informers set, so the plugin never gets its lister and building the
  // chain fails before any request is admitted.
  EXPECT_EQ(plugins.NewFromPlugins({"LimitRanger"}, *none, *bare).status().message(), "missing limitRange lister");
}

}  // namespace
}  // namespace unicorv::pkg::corvapiserver::plugins
