/*
 * Checks how dependencies reach plugins and how namespaces are read from an informer's index. Stub
 * plugins go through the real initializer: one records its setter calls in sequence, the other
 * implements none of the contracts. The lister runs over a real indexer filled by hand, so no
 * informer or server is needed.
 */
#include "server/admission/initializer/initializer.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"

namespace unicorv::server::admission::initializer {
namespace {

namespace cache = client::tools::cache;

// Wants all three; counts each setter.
class Greedy : public Interface,
               public WantsExternalCorvClientSet,
               public WantsExternalCorvInformerFactory,
               public WantsAuthorizer {
 public:
  Error Admit(const request::Context&, const Attributes&) override { return {}; }
  bool Handles(Operation) const override { return true; }
  // A null dependency is recorded as "-", so comparing the order also proves that a real pointer
  // arrived.
  void SetExternalCorvClientSet(std::shared_ptr<ExternalClientSet> c) override { order.push_back(c ? "client" : "-"); }
  void SetExternalCorvInformerFactory(std::shared_ptr<ExternalInformerFactory> f) override {
    order.push_back(f ? "informers" : "-");
  }
  void SetAuthorizer(authorization::authorizer::AuthorizerPtr a) override { order.push_back(a ? "authorizer" : "-"); }
  Error Validate() const override { return {}; }
  std::vector<std::string> order;
};

// Derives from no Wants contract, so each cast in the initializer yields null and no setter is
// called.
class Plain : public Interface {
 public:
  Error Admit(const request::Context&, const Attributes&) override { return {}; }
  bool Handles(Operation) const override { return true; }
};

// The test only needs a non-null client to hand over; the initializer passes it on without calling
// it.
struct NoClient : ExternalClientSet {
  NamespaceResult GetNamespace(const request::Context&, const std::string&) override { return {}; }
};
struct NoInformers : ExternalInformerFactory {
  std::shared_ptr<const initializer::NamespaceLister> Namespaces() override { return nullptr; }
  std::function<bool()> NamespacesHaveSynced() override { return nullptr; }
};

TEST(PluginInitializerTest, ServesEachWantInOrder) {
  PluginInitializer init(std::make_shared<NoClient>(), std::make_shared<NoInformers>(),
                         authorization::authorizer::MakeAuthorizerFunc(
                             [](const auto&, const auto&) { return authorization::authorizer::Decision::Allow(); }));
  Greedy g;
  init.Initialize(g);
  // Comparing the whole vector also catches a setter that is called twice or left out.
  EXPECT_EQ(g.order, (std::vector<std::string>{"client", "informers", "authorizer"}));
  Plain p;
  init.Initialize(p);  // wants nothing: nothing happens
}

TEST(IndexerNamespaceListerTest, ReadsTheInformerCache) {
  // The object has a name but no namespace, so its key is the bare name "team", the same string
  // that the lister looks up.
  auto indexer = cache::NewIndexer(cache::MetaNamespaceKeyFunc, {});
  pkg::api::v1::Namespace ns;
  ns.ObjectMeta.Name = "team";
  ns.Status.Phase = "Active";
  ASSERT_TRUE(indexer->Add(cache::Item(std::make_shared<const machinery::runtime::Object>(
                                machinery::runtime::Object::From(ns))))
                  .ok());
  auto lister = NewIndexerNamespaceLister(indexer);
  auto got = lister->Get("team");
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.ns->Status.Phase, "Active");
  // "gone" was never added, so the lookup itself succeeds with exists false and the lister answers
  // with its NotFound error.
  auto missing = lister->Get("gone");
  EXPECT_TRUE(machinery::api::errors::IsNotFound(missing.err));
}

}  // namespace
}  // namespace unicorv::server::admission::initializer
