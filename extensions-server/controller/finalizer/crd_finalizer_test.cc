#include "extensions-server/controller/finalizer/crd_finalizer.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "extensions-server/client/informers/internalversion/factory.h"
#include "extensions-server/registry/customresource/types.h"
#include "server/endpoints/request/context.h"

namespace unicorv::extensions_server::controller::finalizer {
namespace {

namespace customresource = ::unicorv::extensions_server::registry::customresource;
namespace informers = ::unicorv::extensions_server::client::informers::internalversion;
namespace request = ::unicorv::server::endpoints::request;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;

// Custom resources by namespace: a collection delete removes a namespace's
// resources except those a finalizer of their own holds; it may fail.
class Resources final : public rest::Lister, public rest::CollectionDeleter {
 public:
  runtime::ObjectPtr New() const override { return runtime::MakeObject(customresource::CustomResource{}); }
  runtime::ObjectPtr NewList() const override { return runtime::MakeObject(customresource::CustomResourceList{}); }
  rest::ObjectResult List(const rest::Context&, const metainternalversion::ListOptions*) const override {
    base::MutexLock l(mu_);
    ++lists;
    customresource::CustomResourceList out;
    out.Items = items;
    return {runtime::MakeObject(std::move(out)), {}};
  }
  rest::ObjectResult DeleteCollection(const rest::Context& ctx, const metav1::DeleteOptions*,
                                      const metainternalversion::ListOptions*) const override {
    base::MutexLock l(mu_);
    std::string ns(request::NamespaceValue(ctx));
    deleted.push_back(ns);
    if (ns == failing) return {nullptr, base::Unavailable("store down in " + ns)};
    std::erase_if(items, [&](const customresource::CustomResource& r) {
      return r.ObjectMeta.Namespace == ns && r.ObjectMeta.Finalizers.empty();
    });
    return {NewList(), {}};
  }

  void Add(std::string ns, std::string name, bool held = false) {
    customresource::CustomResource r;
    r.ObjectMeta.Namespace = std::move(ns);
    r.ObjectMeta.Name = std::move(name);
    if (held) r.ObjectMeta.Finalizers = {"example.test/keep"};
    items.push_back(std::move(r));
  }

  mutable base::Mutex mu_;
  mutable std::vector<customresource::CustomResource> items;
  mutable std::vector<std::string> deleted;
  mutable int lists = 0;
  std::string failing;
};

api::CustomResourceDefinition Definition() {
  api::CustomResourceDefinition crd;
  crd.ObjectMeta.Name = "widgets.ex.test";
  crd.Spec.Group = "ex.test";
  crd.Status.AcceptedNames.Plural = "widgets";
  return crd;
}

// Every instance goes, one collection delete per namespace, and the
// definition's "Terminating" condition says how the removal went.
TEST(CRDFinalizer, InstancesDeletedNamespaceByNamespaceAndTheOutcomeRecorded) {
  ::unicorv::client::rest::Config config;
  config.Host = "https://127.0.0.1:1";  // never contacted: only the instances are touched
  auto cs = informers::CS::NewForConfig(config);
  ASSERT_TRUE(cs.ok()) << cs.status().message();
  informers::SharedInformerFactory f(*cs, std::chrono::minutes(5));
  auto crds = f.Apiextensions().InternalVersion().CustomResourceDefinitions();

  struct Case {
    std::string name;
    std::function<void(Resources&)> setup;
    bool with_storage;
    std::string reason, message;  // message: its beginning
    std::vector<std::string> deleted;
    int lists;  // -1: not checked
  } cases[] = {
      {"two namespaces",
       [](Resources& r) {
         r.Add("a", "w1");
         r.Add("b", "w2");
         r.Add("a", "w3");
       },
       true, "InstanceDeletionCompleted", "removed all instances", {"a", "b"}, 2},
      {"none", [](Resources&) {}, true, "InstanceDeletionCompleted", "removed all instances", {}, 2},
      {"held by its own finalizer", [](Resources& r) { r.Add("a", "w1", true); }, true, "InstanceDeletionCheck",
       "could not confirm zero CustomResources remaining: ", {"a"}, -1},
      {"a delete fails",
       [](Resources& r) {
         r.Add("a", "w1");
         r.Add("b", "w2");
         r.failing = "b";
       },
       true, "InstanceDeletionFailed", "could not issue all deletes: ", {"a", "b"}, 1},
      {"no storage", [](Resources&) {}, false, "InstanceDeletionFailed",
       "could not list instances: unable to find a custom resource client for widgets.ex.test", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<Resources>();
    c.setup(*storage);
    CRDFinalizer finalizer(crds.Informer(), crds.Lister(), (*cs)->Apiextensions()->CustomResourceDefinitions(),
                           [&](const api::CustomResourceDefinition&) {
                             if (!c.with_storage) return ListerCollectionDeleter{};
                             return ListerCollectionDeleter{storage, storage};
                           });
    // The wait for the held instance ends after a few polls.
    finalizer.poll_interval = std::chrono::milliseconds(1);
    finalizer.poll_timeout = std::chrono::milliseconds(20);
    auto [cond, err] = finalizer.DeleteInstances(Definition());
    EXPECT_EQ(cond.Type, api::kTerminating);
    EXPECT_EQ(cond.Reason, c.reason);
    EXPECT_TRUE(cond.Message.starts_with(c.message)) << cond.Message;
    EXPECT_EQ(cond.Status, c.reason == "InstanceDeletionCompleted" ? api::kConditionFalse : api::kConditionTrue);
    EXPECT_EQ(static_cast<bool>(err), c.reason != "InstanceDeletionCompleted") << err.Text();
    EXPECT_EQ(storage->deleted, c.deleted);
    if (c.lists >= 0) EXPECT_EQ(storage->lists, c.lists);
  }
}

}  // namespace
}  // namespace unicorv::extensions_server::controller::finalizer
