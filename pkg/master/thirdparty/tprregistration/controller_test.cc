// What the third-party registration controller wants: one local APIService
// per group version named by a ThirdPartyResource or a definition, kept
// while either still names it, and names that cannot be split refused.
#include "pkg/master/thirdparty/tprregistration/controller.h"

#include <gtest/gtest.h>

#include <map>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "extensions-server/client/informers/internalversion/factory.h"
#include "pkg/client/informers/informers_generated/internalversion/factory.h"

namespace unicorv::pkg::master::thirdparty::tprregistration {
namespace {

namespace cache = ::unicorv::client::tools::cache;
namespace runtime = ::unicorv::machinery::runtime;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace crd = ::unicorv::extensions_server::apis::apiextensions;

// Stands in for the real registration and keeps the last APIService given for each name. wanted()
// returns a copy made under the lock, so a test can look through it without holding the mutex.
class FakeRegistration final : public autoregister::AutoAPIServiceRegistration {
 public:
  void AddAPIServiceToSync(const autoregister::apireg::APIService& s) override {
    base::MutexLock lock(mu_);
    wanted_[s.ObjectMeta.Name] = s;
  }
  void RemoveAPIServiceToSync(const std::string& name) override {
    base::MutexLock lock(mu_);
    wanted_.erase(name);
  }
  std::map<std::string, autoregister::apireg::APIService> wanted() {
    base::MutexLock lock(mu_);
    return wanted_;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, autoregister::apireg::APIService> wanted_ GUARDED_BY(mu_);
};

// Wraps a typed object as the cache item that informers, indexers and delete handlers deal in.
template <class T>
cache::Item ItemOf(T v) {
  return cache::Item(std::shared_ptr<const runtime::Object>(runtime::MakeObject(std::move(v))));
}

// The informers are never started. Tests write straight into their indexers and call
// HandleVersionUpdate themselves, so neither the queue nor its workers take part and each step is
// synchronous.
class TPRRegistration : public ::testing::Test {
 protected:
  TPRRegistration() {
    ::unicorv::client::rest::Config nowhere;
    // The clientsets need some host to be built, but as no informer runs, no request is sent to
    // it.
    nowhere.Host = "https://127.0.0.1:1";
    core_ = std::make_shared<pkg::client::informers::informers_generated::internalversion::SharedInformerFactory>(
        *pkg::client::clientset_generated::internalclientset::Clientset::NewForConfig(nowhere), std::chrono::minutes(10));
    ext_ = std::make_shared<extensions_server::client::informers::internalversion::SharedInformerFactory>(
        *extensions_server::client::clientset::internalclientset::Clientset::NewForConfig(nowhere), std::chrono::minutes(5));
    reg_ = std::make_shared<FakeRegistration>();
    // Built after both factories because it takes its informers from them. Each factory shares one
    // informer per type, so the caches that PutTPR and PutCRD fill are the ones the controller's
    // listers read.
    c_ = std::make_unique<Controller>(TPRs(), CRDs(), reg_);
  }
  TPRInformer TPRs() { return core_->Extensions().InternalVersion().ThirdPartyResources(); }
  CRDInformer CRDs() { return ext_->Apiextensions().InternalVersion().CustomResourceDefinitions(); }
  // Update also inserts an object that is not there yet, so this serves for both adding and
  // replacing a declaration.
  void PutTPR(const std::string& name, std::vector<std::string> versions) {
    ext::ThirdPartyResource t;
    t.ObjectMeta.Name = name;
    for (auto& v : versions) t.Versions.push_back({v});
    (void)TPRs().Informer()->GetIndexer()->Update(ItemOf(t));
  }
  // The indexer finds the entry by the key made from its metadata, so an object with nothing but
  // the name is enough to delete it. DropCRD works the same way.
  void DropTPR(const std::string& name) {
    ext::ThirdPartyResource t;
    t.ObjectMeta.Name = name;
    (void)TPRs().Informer()->GetIndexer()->Delete(ItemOf(t));
  }
  void PutCRD(const std::string& name, const std::string& group, const std::string& version) {
    crd::CustomResourceDefinition d;
    d.ObjectMeta.Name = name;
    d.Spec.Group = group;
    d.Spec.Version = version;
    (void)CRDs().Informer()->GetIndexer()->Update(ItemOf(d));
  }
  void DropCRD(const std::string& name) {
    crd::CustomResourceDefinition d;
    d.ObjectMeta.Name = name;
    (void)CRDs().Informer()->GetIndexer()->Delete(ItemOf(d));
  }

  std::shared_ptr<pkg::client::informers::informers_generated::internalversion::SharedInformerFactory> core_;
  std::shared_ptr<extensions_server::client::informers::internalversion::SharedInformerFactory> ext_;
  std::shared_ptr<FakeRegistration> reg_;
  // Declared last and so destroyed first, while the informer factories and the registration it
  // uses are still there.
  std::unique_ptr<Controller> c_;
};

TEST_F(TPRRegistration, WantedWhileAnyDeclarationNamesTheGroupVersion) {
  // One declaration with two versions leads to two APIServices, each synced by a call of its own.
  PutTPR("cron-tab.example.com", {"v1", "v2"});
  ASSERT_TRUE(c_->HandleVersionUpdate("example.com", "v1").ok());
  ASSERT_TRUE(c_->HandleVersionUpdate("example.com", "v2").ok());
  auto w = reg_->wanted();
  ASSERT_EQ(w.size(), 2u);
  // Refers into the local copy `w`, so it must not be used once `w` is assigned again further
  // down.
  const auto& v1 = w.at("v1.example.com");
  EXPECT_EQ(v1.Spec.Group, "example.com");
  EXPECT_EQ(v1.Spec.Version, "v1");
  EXPECT_FALSE(v1.Spec.Service.has_value()) << "served locally";
  EXPECT_EQ(v1.Spec.GroupPriorityMinimum, 1000);
  EXPECT_EQ(v1.Spec.VersionPriority, 100);

  // A definition of the same group version keeps it after the declaration goes.
  PutCRD("crontabs.example.com", "example.com", "v1");
  DropTPR("cron-tab.example.com");
  ASSERT_TRUE(c_->HandleVersionUpdate("example.com", "v1").ok());
  // After the drop only the definition is left, and it names v1 alone. v1 therefore stays while v2
  // has no declaration of either kind and is removed.
  ASSERT_TRUE(c_->HandleVersionUpdate("example.com", "v2").ok());
  w = reg_->wanted();
  EXPECT_TRUE(w.contains("v1.example.com"));
  EXPECT_FALSE(w.contains("v2.example.com"));
  DropCRD("crontabs.example.com");
  ASSERT_TRUE(c_->HandleVersionUpdate("example.com", "v1").ok());
  EXPECT_TRUE(reg_->wanted().empty());

  // A name without three parts fails the sync, to be retried.
  PutTPR("short.name", {"v1"});
  // "short.name" has two parts where kind, and a group of at least two, are needed. The sync fails
  // although another group was asked for, because each declaration is split before its group is
  // compared.
  EXPECT_FALSE(c_->HandleVersionUpdate("example.com", "v1").ok());
}

// A delete event of the other kind, bare or in a tombstone, is dropped and
// told at verbosity 2; its own kind passes either way.
TEST(DeletedDeclarations, OtherKindsDroppedAndTold) {
  // The message about a dropped object is logged at verbosity 2, so without this the capture would
  // stay empty.
  base::testing::ScopedVerbosity verbosity(2);
  base::testing::LogCapture log;
  ext::ThirdPartyResource t;
  t.ObjectMeta.Name = "cron-tab.example.com";
  crd::CustomResourceDefinition d;
  d.ObjectMeta.Name = "crontabs.example.com";
  const cache::Item tpr = ItemOf(t), def = ItemOf(d);
  // Compares addresses: the result is the object held by the item itself, not a copy, and a
  // tombstone gives the one wrapped inside it.
  EXPECT_EQ(DeletedTPR(tpr), tpr.object());
  EXPECT_EQ(DeletedTPR(cache::Item::Tombstone("cron-tab.example.com", tpr)), tpr.object());
  EXPECT_EQ(DeletedCRD(cache::Item::Tombstone("crontabs.example.com", def)), def.object());
  // Matching kinds log nothing, so the count of two further down belongs to the two mismatches
  // alone.
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());

  EXPECT_EQ(DeletedTPR(cache::Item::Tombstone("crontabs.example.com", def)), nullptr);
  EXPECT_EQ(DeletedCRD(tpr), nullptr);
  auto lines = log.Lines();
  // One line per dropped object, in call order: the first from the tombstone that held a
  // definition, the second from the bare ThirdPartyResource. The two cases have different wording.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("Tombstone contained unexpected object: &CustomResourceDefinition{")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Couldn't get object from tombstone &ThirdPartyResource{")) << lines[1];
}

}  // namespace
}  // namespace unicorv::pkg::master::thirdparty::tprregistration
