/*
 * Exercises the controller without a server or running workers. Objects are put straight into the
 * informers' indexers, SyncNamespace and the handlers are called directly, and the outcome is read
 * from a fake creator or from the controller's queue. The handler tests drain the queue by hand,
 * and the sync test builds a new Fixture for each case, so no cached object or recorded create
 * carries over.
 */
#include "pkg/controller/serviceaccount/serviceaccounts_controller.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::controller::serviceaccount {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;

// Records the request before answering with the one fixed result, so a test sees the attempt even
// when the create is refused.
class FakeCreator final : public ServiceAccountCreator {
 public:
  explicit FakeCreator(Error result = {}) : result_(std::move(result)) {}
  std::pair<v1::ServiceAccount, Error> Create(const v1::ServiceAccount& sa) override {
    base::MutexLock l(mu_);
    created_.push_back(sa);
    return {sa, result_};
  }
  // Returns a copy made under the lock, which the caller can read without holding mu_.
  std::vector<v1::ServiceAccount> created() {
    base::MutexLock l(mu_);
    return created_;
  }

 private:
  const Error result_;
  base::Mutex mu_;
  std::vector<v1::ServiceAccount> created_ GUARDED_BY(mu_);
};

template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

struct Fixture {
  // The clientset is there to build the factory. The objects come from the Put methods and the
  // creates go to the fake, so the tests do not depend on a server at the configured host.
  explicit Fixture(Error create_result = {}) : creator(std::make_shared<FakeCreator>(create_result)) {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs = *client::corvane::Clientset::NewForConfig(c);
    factory = std::make_unique<client::informers::SharedInformerFactory>(cs, 0s);
    auto sa = factory->Core().V1().ServiceAccounts();
    auto ns = factory->Core().V1().Namespaces();
    // The null client skips the metric registration in New, which is allowed because a creator is
    // passed.
    controller = ServiceAccountsController::New(sa.Informer(), sa.Lister(), ns.Informer(), ns.Lister(), nullptr,
                                                DefaultServiceAccountsControllerOptions(), creator);
  }
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves just this helper, not
  // the test that called it.
  void PutNamespace(const std::string& name, const std::string& phase) {
    v1::Namespace ns;
    ns.ObjectMeta.Name = name;
    ns.Status.Phase = phase;
    ASSERT_TRUE(factory->Core().V1().Namespaces().Informer()->GetIndexer()->Update(Ref(ns)).ok());
  }
  void PutAccount(const std::string& ns, const std::string& name) {
    ASSERT_TRUE(factory->Core().V1().ServiceAccounts().Informer()->GetIndexer()->Update(Ref(Account(ns, name))).ok());
  }
  static v1::ServiceAccount Account(const std::string& ns, const std::string& name) {
    v1::ServiceAccount sa;
    sa.ObjectMeta.Namespace = ns;
    sa.ObjectMeta.Name = name;
    return sa;
  }
  std::shared_ptr<client::corvane::Clientset> cs;
  std::unique_ptr<client::informers::SharedInformerFactory> factory;
  std::shared_ptr<FakeCreator> creator;
  std::shared_ptr<ServiceAccountsController> controller;
};

// One template, "default" and nothing else set, and no resync periods.
TEST(ServiceAccountsOptions, TheDefaultsEnsureABareDefaultAccount) {
  ServiceAccountsControllerOptions o = DefaultServiceAccountsControllerOptions();
  v1::ServiceAccount bare;
  bare.ObjectMeta.Name = "default";
  ASSERT_EQ(o.ServiceAccounts.size(), 1u);
  // Comparing whole objects catches any further field that the defaults might set, not just a
  // wrong name.
  EXPECT_EQ(o.ServiceAccounts[0], bare);
  EXPECT_EQ(o.ServiceAccountResync, base::clock::Duration::zero());
  EXPECT_EQ(o.NamespaceResync, base::clock::Duration::zero());
}

TEST(ServiceAccountsSync, CreatesDefaultOnlyInActiveNamespacesThatLackIt) {
  struct Case {
    std::string name;
    std::optional<std::string> phase;  // none: the namespace is gone
    bool has_default;
    Error create_result;
    bool creates;
    bool fails;
  };
  // The columns creates and fails are separate because an attempt counts even when it is refused:
  // "created meanwhile" sends one create and still succeeds, while "refused" sends one and fails.
  std::vector<Case> cases = {
      {"active without account", "Active", false, {}, true, false},
      {"terminating", "Terminating", false, {}, false, false},
      {"gone", std::nullopt, false, {}, false, false},
      {"account present", "Active", true, {}, false, false},
      {"created meanwhile", "Active", false, Error(apierrors::NewAlreadyExists({"", "serviceaccounts"}, "default")),
       true, false},
      {"refused", "Active", false, Error(apierrors::NewForbidden({"", "serviceaccounts"}, "default", Error(base::Status(base::Code::kUnknown, "no")))),
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.create_result);
    if (c.phase) f.PutNamespace("team", *c.phase);
    if (c.has_default) f.PutAccount("team", "default");
    // Present in each case, so that a sync which took just any account for the default one would
    // create nothing and fail on "active without account".
    f.PutAccount("team", "other");
    Error err = f.controller->SyncNamespace("team");
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    auto created = f.creator->created();
    // An assertion and not an expectation, because the next check reads element 0.
    ASSERT_EQ(created.size(), c.creates ? 1u : 0u);
    // The template has no namespace, so equality with an account in "team" also shows that the
    // sync filled it in.
    if (c.creates) EXPECT_EQ(created[0], Fixture::Account("team", "default"));
  }
}

// Covers three forms of a deletion: the object itself, a tombstone that holds the last known
// account, and a tombstone that holds something else. The third must queue nothing, so "x" is
// absent from the expected keys.
TEST(ServiceAccountsHandlers, DeletedAccountQueuesItsNamespace) {
  Fixture f;
  auto sa = Fixture::Account("team", "build");
  f.controller->ServiceAccountDeleted(Ref(sa));
  f.controller->ServiceAccountDeleted(cache::Item::Tombstone("other/default", Ref(Fixture::Account("other", "default"))));
  v1::Namespace not_an_account;
  not_an_account.ObjectMeta.Name = "x";
  f.controller->ServiceAccountDeleted(cache::Item::Tombstone("x", Ref(not_an_account)));
  std::vector<std::string> got;
  // Len is checked first because Get blocks while the queue is empty.
  while (f.controller->queue()->Len() > 0) {
    auto k = f.controller->queue()->Get();
    got.push_back(*k);
    f.controller->queue()->Done(*k);
  }
  // Sorted so that the test rests on which keys were queued and not on their order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"other", "team"}));
}

// An added namespace and every update of one (a resync's included) queue
// the namespace's name; an update queues the new object's.
TEST(ServiceAccountsHandlers, NamespaceEventsQueueTheNamespace) {
  Fixture f;
  auto ns = [](const std::string& name, const std::string& phase) {
    v1::Namespace n;
    n.ObjectMeta.Name = name;
    n.Status.Phase = phase;
    return n;
  };
  f.controller->NamespaceAdded(Ref(ns("team", "Active")));
  // The two objects have different names so that the result tells them apart: "build" must be
  // queued and "old" must not.
  f.controller->NamespaceUpdated(Ref(ns("old", "Active")), Ref(ns("build", "Active")));
  // Nothing differs between old and new here, as in a resync, and the name must be queued all the
  // same.
  f.controller->NamespaceUpdated(Ref(ns("same", "Active")), Ref(ns("same", "Active")));
  std::vector<std::string> got;
  while (f.controller->queue()->Len() > 0) {
    auto k = f.controller->queue()->Get();
    got.push_back(*k);
    f.controller->queue()->Done(*k);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"build", "same", "team"}));
}

}  // namespace
}  // namespace unicorv::pkg::controller::serviceaccount
