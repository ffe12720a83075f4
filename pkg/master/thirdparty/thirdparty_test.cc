// The endpoint server's removal road over a real store: a migration that
// fails for one object, or cannot read the definitions, reports it and
// keeps the kind (frozen, with its data) for the next pass; a complete one keeps the data and drops the
// kind; without a matching definition the data is deleted. Routes of the
// group's other kinds stay until the last kind goes. The migrator into
// custom resources over the real custom resource storage.
#include "pkg/master/thirdparty/thirdparty.h"

#include "extensions-server/apiserver/codecs.h"
#include "extensions-server/apiserver/options.h"
#include "extensions-server/apiserver/scheme.h"
#include "extensions-server/registry/customresource/storage.h"
#include "extensions-server/registry/customresource/types.h"
#include "pkg/master/thirdparty/migrate.h"

#include <gtest/gtest.h>

#include <set>

#include "machinery/util/runtime/runtime.h"
#include "pkg/api/register.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/storage.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/authentication/request/anonymous/anonymous.h"
#include "server/authorization/authorizerfactory/builtin.h"

namespace unicorv::pkg::master::thirdparty {
namespace {

namespace gs = ::unicorv::server::server;
namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace data = ::unicorv::pkg::registry::extensions::thirdpartyresourcedata;
namespace runtime = ::unicorv::machinery::runtime;

// Hands the endpoint server storage settings from the same options getter that the fixture's
// helpers use, so that records written by Put and records seen by the server lie in one store.
class Factory final : public gs::storage::StorageFactory {
 public:
  explicit Factory(std::shared_ptr<const generic::RESTOptionsGetter> g) : g_(std::move(g)) {}
  std::vector<gs::storage::Backend> Backends() const override { return {}; }
  base::Result<server::storage::storagebackend::Config> NewConfig(const runtime::schema::GroupResource& gr) const override {
    // An error from the getter goes back unchanged, and only a successful answer is dereferenced
    // for its storage config.
    auto o = g_->GetRESTOptions(gr);
    if (!o.ok()) return o.status();
    return *o->StorageConfig;
  }
  // The group plays no part in the prefix: two groups with an equal resource name would get the
  // same one.
  std::string ResourcePrefix(const runtime::schema::GroupResource& gr) const override { return gr.Resource; }

 private:
  std::shared_ptr<const generic::RESTOptionsGetter> g_;
};

// Moves everything but the objects named in `fail`, which fail until cleared.
class FakeMigrator final : public Migrator {
 public:
  // When cleared, Migrate returns a default Outcome, which the removal takes to mean that no
  // definition matches, so it deletes the data.
  bool match = true;
  // The definitions could not be read.
  bool lookup_fails = false;
  // Holds object names without a namespace. It is read on each call, so a test can make the same
  // object fail in one pass and move in the next.
  std::set<std::string> fail;
  // Grows over all calls in the order the objects were offered, so a test that wants to see a
  // single pass has to clear it first.
  std::vector<std::string> moved;
  // An unreadable lookup is answered before `match` is looked at, so it wins when both are set.
  // After that each object stands alone: with `fail` = {"bad"} and a list of "bad" and "good",
  // `moved` gets "good" and the status holds one error naming "bad".
  Outcome Migrate(const std::string& group, const std::string& version, const std::string& kind,
                  const std::string& plural, const ext::ThirdPartyResourceDataList& list) override {
    // Pins the names the server derives from the declaration: "cron-tab.example.com" at v1 has to
    // arrive as kind CronTab and plural crontabs. A test that migrates another kind through this
    // fake records a failure here.
    EXPECT_EQ(group + "/" + version + " " + kind + " " + plural, "example.com/v1 CronTab crontabs");
    if (lookup_fails) return {false, base::Unavailable("can't determine if TPR should migrate: no answer")};
    if (!match) return {};
    std::vector<machinery::util::errors::Error> errs;
    for (const auto& item : list.Items) {
      if (fail.contains(item.ObjectMeta.Name)) {
        errs.push_back(base::Internal("can't create CustomResource for TPR data \"" + item.ObjectMeta.Name + "\""));
      } else {
        moved.push_back(item.ObjectMeta.Name);
      }
    }
    // `ran` stays true when objects failed, which sets this case apart from a lookup that gave no
    // answer. With no errors collected the aggregate turns into an OK status.
    return {true, machinery::util::errors::NewAggregate(errs).ToStatus()};
  }
};

// The name carries both kind and group: the part before the first dot is the kind in dashed form,
// the rest is the group. "cron-tab.example.com" thus declares CronTab in example.com. Tests that
// need other versions replace the one set here.
ext::ThirdPartyResource TPR(std::string name) {
  ext::ThirdPartyResource r;
  r.ObjectMeta.Name = std::move(name);
  r.Versions.push_back({"v1"});
  return r;
}

// Builds a real generic API server with a ThirdPartyResourceServer on top. Tests drive tpr_ and
// then look at two kinds of effect: the routes registered in api_ and the records left in the
// store behind getter_.
class ThirdPartyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use api_ and tpr_
    // without checking them for null.
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    machinery::util::runtime::SetCrashOnPanic(false);
    getter_ = grouptest::Options(hoard_, {{"extensions", "v1beta1"}});
    // Aliasing an empty shared_ptr gives a pointer without an owner: it refers to the codecs that
    // Codecs() hands out and never deletes them. They must therefore outlive the server.
    auto codecs = std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(std::shared_ptr<void>(), &pkg::api::Codecs());
    gs::Config c = gs::NewConfig(codecs);
    c.LoopbackClientConfig = std::make_shared<::unicorv::client::rest::Config>();
    c.Authenticator = server::authentication::request::anonymous::NewAuthenticator();
    c.Authorizer = server::authorization::authorizerfactory::NewAlwaysAllowAuthorizer();
    auto s = gs::New(std::move(c).Complete(), "thirdparty-test", gs::EmptyDelegate());
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    api_ = *s;
    migrator_ = std::make_shared<FakeMigrator>();
    // The fixture keeps its own pointer to the migrator it passes in, so a test can change the
    // outcome between two removals on the same server.
    auto t = ThirdPartyResourceServer::New(api_, Factory(getter_), nullptr, migrator_);
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    tpr_ = *t;
  }
  // Writes beside the server's own storage of the kind (same keys).
  void Put(const std::string& kind, const std::string& name) {
    // Opens a fresh storage for each call, always in the group example.com. An ASSERT that fails
    // in this helper leaves only the helper; the test that called it goes on.
    auto s = data::NewREST(getter_, "example.com", kind);
    ASSERT_TRUE(s.ok());
    ext::ThirdPartyResourceData d;
    d.ObjectMeta.Namespace = "ns";
    d.ObjectMeta.Name = name;
    d.Data = machinery::reflect::Bytes(R"({"metadata":{}})");
    ASSERT_FALSE((*s)->Create(registrytest::NamespaceContext("ns"), runtime::MakeObject(d), false).second);
  }
  // Names come in the order of the listing, not of writing: "good" put before "bad" is read back
  // as {"bad", "good"}.
  std::vector<std::string> Stored(const std::string& kind) {
    auto s = data::NewREST(getter_, "example.com", kind);
    auto [l, err] = (*s)->List(registrytest::NamespaceContext("ns"), nullptr);
    EXPECT_FALSE(err) << err.Text();
    return registrytest::Names<ext::ThirdPartyResourceDataList>(l);
  }
  // Collects the web service roots of the test group by prefix, so both the group root and its
  // version roots count, while a root such as /apis/builtin.example.org is left out.
  std::set<std::string> Roots() {
    std::set<std::string> out;
    for (const auto& ws : api_->Handler().RESTContainer().RegisteredWebServices()) {
      if (ws->RootPath().starts_with("/apis/example.com")) out.insert(ws->RootPath());
    }
    return out;
  }
  // Takes the root by exact match, unlike Roots, so the group root does not bring in the routes of
  // its versions. Only GET routes are kept, and a path with several of them appears once.
  std::set<std::string> Routes(const std::string& root) {
    std::set<std::string> out;
    for (const auto& ws : api_->Handler().RESTContainer().RegisteredWebServices()) {
      if (ws->RootPath() != root) continue;
      for (const auto& r : ws->Routes()) {
        if (r.method == "GET") out.insert(r.path);
      }
    }
    return out;
  }

  // Declared first and so destroyed last: the store outlives the getter, the servers and the
  // migrator declared below it.
  registrytest::Hoard hoard_;
  std::shared_ptr<const generic::RESTOptionsGetter> getter_;
  std::shared_ptr<gs::GenericAPIServer> api_;
  std::shared_ptr<FakeMigrator> migrator_;
  std::shared_ptr<ThirdPartyResourceServer> tpr_;
};

// Two kinds share one group version, so that taking one away can be checked against the routes of
// the other. The same removal is run twice, first with one failing object and then with none.
TEST_F(ThirdPartyServer, MigrationFailureIsReportedAndKeepsTheKind) {
  ASSERT_TRUE(tpr_->InstallThirdPartyResource(TPR("cron-tab.example.com")).ok());
  ASSERT_TRUE(tpr_->InstallThirdPartyResource(TPR("backup.example.com")).ok());
  // Two kinds but still two roots: the second install adds its routes to the version's existing
  // web service instead of registering another one.
  EXPECT_EQ(Roots(), (std::set<std::string>{"/apis/example.com", "/apis/example.com/v1"}));
  EXPECT_TRUE(*tpr_->HasThirdPartyResource(TPR("backup.example.com")));
  Put("CronTab", "good");
  Put("CronTab", "bad");

  migrator_->fail = {"bad"};
  base::Status st = tpr_->RemoveThirdPartyResource("/apis/example.com/crontabs");
  ASSERT_FALSE(st.ok()) << "a failed object fails the removal";
  EXPECT_NE(st.message().find("failed to migrate TPR data"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("\"bad\""), std::string::npos) << st.message();
  EXPECT_TRUE(*tpr_->HasThirdPartyResource(TPR("cron-tab.example.com"))) << "kept for the next pass";
  // "good" was moved in this pass and is still stored: a partly failed removal deletes no records,
  // not even those already copied.
  EXPECT_EQ(Stored("CronTab"), (std::vector<std::string>{"bad", "good"}));

  migrator_->fail.clear();
  // Without this, "good" from the failed pass would still be in the list. Starting empty shows
  // that the second pass is offered both objects again, including the one that had moved.
  migrator_->moved.clear();
  ASSERT_TRUE(tpr_->RemoveThirdPartyResource("/apis/example.com/crontabs").ok());
  EXPECT_EQ(migrator_->moved, (std::vector<std::string>{"bad", "good"}));
  EXPECT_FALSE(*tpr_->HasThirdPartyResource(TPR("cron-tab.example.com")));
  EXPECT_EQ(Stored("CronTab"), (std::vector<std::string>{"bad", "good"})) << "migrated data stays in the store";
  // The group's other kind keeps its routes.
  auto routes = Routes("/apis/example.com/v1");
  EXPECT_TRUE(routes.contains("/apis/example.com/v1/namespaces/{namespace}/backups"));
  EXPECT_FALSE(routes.contains("/apis/example.com/v1/namespaces/{namespace}/crontabs"));
  // Entries have the form /apis/<group>/<plural>, the same form that RemoveThirdPartyResource
  // takes, so a caller can pass them straight back.
  EXPECT_EQ(tpr_->ListThirdPartyResources(), std::vector<std::string>{"/apis/example.com/backups"});
}

// Sets apart two answers that both mean nothing was migrated: a lookup that failed must leave
// everything in place, while a clear answer that no definition matches lets the data go.
TEST_F(ThirdPartyServer, WithoutAMatchTheDataIsDeletedAndTheGroupGoes) {
  ASSERT_TRUE(tpr_->InstallThirdPartyResource(TPR("cron-tab.example.com")).ok());
  Put("CronTab", "a");
  // Unread definitions may hold a match: nothing is deleted yet.
  migrator_->lookup_fails = true;
  base::Status st = tpr_->RemoveThirdPartyResource("/apis/example.com/crontabs");
  EXPECT_NE(st.message().find("can't determine if TPR should migrate"), std::string::npos) << st.ToString();
  EXPECT_EQ(Stored("CronTab"), std::vector<std::string>{"a"});
  EXPECT_TRUE(*tpr_->HasThirdPartyResource(TPR("cron-tab.example.com")));
  // The routes survive along with the record and the kind, so the resource is still served while
  // the removal waits for an answer.
  EXPECT_EQ(Roots(), (std::set<std::string>{"/apis/example.com", "/apis/example.com/v1"}));

  migrator_->lookup_fails = false;
  migrator_->match = false;
  // crontabs is the only kind of the group, so its removal takes the version root and the group
  // root with it.
  ASSERT_TRUE(tpr_->RemoveThirdPartyResource("/apis/example.com/crontabs").ok());
  EXPECT_TRUE(Stored("CronTab").empty());
  EXPECT_TRUE(Roots().empty());
  EXPECT_TRUE(tpr_->ListThirdPartyResources().empty());

  // The path has to name both a group and a plural. "crontabs" has a single part and is refused
  // before the question of whether it is installed comes up.
  EXPECT_EQ(tpr_->RemoveThirdPartyResource("crontabs").message(),
            "expected <api-group>/<resource-plural-name>, saw: crontabs");
  EXPECT_TRUE(tpr_->RemoveThirdPartyResource("/apis/example.com/crontabs").ok()) << "not installed: nothing to do";
}

TEST_F(ThirdPartyServer, SecondVersionOfAGroupAndBuiltInGroups) {
  ASSERT_TRUE(tpr_->InstallThirdPartyResource(TPR("cron-tab.example.com")).ok());
  ext::ThirdPartyResource v2 = TPR("backup.example.com");
  v2.Versions = {{"v2"}};
  // The first install set up web services for example.com and its v1 only. A further kind of the
  // same group at v2 finds no service to add its routes to.
  base::Status st = tpr_->InstallThirdPartyResource(v2);
  EXPECT_EQ(st.message(), "unable to find an existing webservice for prefix /apis/example.com/v2");
  EXPECT_TRUE(*tpr_->HasThirdPartyResource(v2)) << "recorded all the same";

  // A group the server serves itself is never shadowed.
  api_->Handler().RESTContainer().Add(std::make_shared<gs::webservice::WebService>("/apis/builtin.example.org"));
  // Only the first label is the kind, so this declares Widget in the group builtin.example.org,
  // whose root is the web service added just above.
  st = tpr_->InstallThirdPartyResource(TPR("widget.builtin.example.org"));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("already served"), std::string::npos) << st.message();
  // This refusal comes before anything is recorded, unlike the v2 install above, which failed but
  // left its entry.
  EXPECT_FALSE(*tpr_->HasThirdPartyResource(TPR("widget.builtin.example.org")));

  ext::ThirdPartyResource none = TPR("empty.example.com");
  // The name itself can be split, so the empty version list is the only reason for the refusal.
  none.Versions.clear();
  EXPECT_EQ(tpr_->InstallThirdPartyResource(none).message(), "ThirdPartyResource empty.example.com has no defined versions");
}

}  // namespace
}  // namespace unicorv::pkg::master::thirdparty

namespace unicorv::pkg::master::thirdparty {
namespace {

// A definition whose names have been accepted: AcceptedNames is a copy of Spec.Names, so a later
// edit of Spec.Names leaves the accepted ones as they were. The scope is a parameter because it
// decides whether the migrator sees a match.
crd::CustomResourceDefinition CronTabs(std::string scope) {
  crd::CustomResourceDefinition d;
  d.ObjectMeta.Name = "crontabs.example.com";
  d.Spec.Group = "example.com";
  d.Spec.Version = "v1";
  d.Spec.Scope = std::move(scope);
  d.Spec.Names = {.Plural = "crontabs", .Singular = "crontab", .Kind = "CronTab", .ListKind = "CronTabList"};
  d.Status.AcceptedNames = d.Spec.Names;
  return d;
}

// Builds a stored record around a raw JSON document. The resource version "12" is a marker: if it
// turned up on the custom resource, the copy would have taken over the version of the old record.
ext::ThirdPartyResourceData Doc(std::string name, std::string json) {
  ext::ThirdPartyResourceData d;
  d.ObjectMeta.Namespace = "ns";
  d.ObjectMeta.Name = std::move(name);
  d.ObjectMeta.ResourceVersion = "12";
  d.Data = machinery::reflect::Bytes(std::move(json));
  return d;
}

// Runs one migrator through changing sets of definitions and reads the results back through a
// custom resource store of its own, so the checks rest on stored objects as well as on the
// returned status.
TEST(CRDMigration, CopiesIntoCustomResourcesAndReportsEachFailure) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto getter = extensions_server::apiserver::NewCRDRESTOptionsGetter(*hoard.config(), false, 100, false, 1);
  std::vector<crd::CustomResourceDefinition> defs = {CronTabs("Cluster")};
  // The lambda captures `defs` by reference and is asked again on each Migrate, so assigning to
  // `defs` changes what the next call sees. `defs` has to outlive the migrator.
  CRDMigrator m([&]() -> base::Result<std::vector<crd::CustomResourceDefinition>> { return defs; }, getter);
  ext::ThirdPartyResourceDataList list;
  // The refused document stands between two good ones, and the name inside the first document,
  // "x", differs from its record's name, "a", to show which of the two the copy gets.
  list.Items = {Doc("a", R"({"apiVersion":"example.com/v1","kind":"CronTab","metadata":{"name":"x"},"spec":{"n":1}})"),
                Doc("bad", R"({"spec":{"n":2}})"),  // no kind: a custom resource refuses it
                Doc("c", R"({"apiVersion":"example.com/v1","kind":"CronTab","spec":{"n":3}})")};

  EXPECT_FALSE(m.Migrate("example.com", "v1", "CronTab", "crontabs", list).ran) << "a cluster-scoped definition is no match";

  defs = {CronTabs("Namespaced")};
  auto out = m.Migrate("example.com", "v1", "CronTab", "crontabs", list);
  ASSERT_TRUE(out.ran);
  ASSERT_FALSE(out.status.ok());
  EXPECT_NE(out.status.message().find("can't create CustomResource for TPR data \"bad\""), std::string::npos)
      << out.status.message();
  // The status names failed objects only; an object that was copied must not appear in it.
  EXPECT_EQ(out.status.message().find("\"a\""), std::string::npos) << out.status.message();

  // The copy carries the record's metadata in place of the document's.
  static const extensions_server::apiserver::UnstructuredObjectTyper typer(&extensions_server::apiserver::Scheme());
  // The typer and the copier are handed on by address, so they are static to outlive the strategy
  // and the store that point at them.
  static const extensions_server::apiserver::UnstructuredCopier copier;
  namespace cr = ::unicorv::extensions_server::registry::customresource;
  auto strategy = std::make_shared<const cr::CustomResourceDefinitionStorageStrategy>(
      &typer, true, cr::CustomResourceValidator{true, {"example.com", "v1", "CronTab"}});
  auto store = cr::NewREST({"example.com", "crontabs"}, {"example.com", "v1", "CronTabList"}, &copier, strategy, getter);
  // Found under the record's name "a", although the document called itself "x".
  auto [got, gerr] = store->Get(registrytest::NamespaceContext("ns"), "a", {});
  ASSERT_FALSE(gerr) << gerr.Text();
  const auto* a = got->As<cr::CustomResource>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ObjectMeta.Name, "a");
  EXPECT_NE(a->ObjectMeta.ResourceVersion, "12");
  // Content outside the metadata comes over from the document, here its "spec" member.
  EXPECT_TRUE(a->Rest.Members.contains("spec"));

  // Again: what moved before counts as moved.
  out = m.Migrate("example.com", "v1", "CronTab", "crontabs", list);
  ASSERT_TRUE(out.ran);
  // "a" already exists in the target now and is no error, whereas "bad" is tried again and refused
  // again for its missing kind.
  EXPECT_NE(out.status.message().find("\"bad\""), std::string::npos);
  EXPECT_EQ(out.status.message().find("\"c\""), std::string::npos) << out.status.message();

  // A definition asking for another kind since its names were accepted
  // still matches by its accepted kind, which the moved objects carry.
  defs = {CronTabs("Namespaced")};
  // Only the wanted names change. AcceptedNames was copied when CronTabs built the definition and
  // still says CronTab, so the two now differ.
  defs[0].Spec.Names.Kind = "Schedule";
  defs[0].Spec.Names.ListKind = "ScheduleList";
  ext::ThirdPartyResourceDataList more;
  more.Items = {Doc("d", R"({"apiVersion":"example.com/v1","kind":"CronTab","spec":{"n":4}})")};
  out = m.Migrate("example.com", "v1", "CronTab", "crontabs", more);
  ASSERT_TRUE(out.ran);
  EXPECT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_FALSE(store->Get(registrytest::NamespaceContext("ns"), "d", {}).second);

  defs.clear();
  // An empty set of definitions and a failed lookup both leave `ran` false. Only the status tells
  // them apart, and the removal relies on it to choose between deleting the data and keeping it.
  EXPECT_FALSE(m.Migrate("example.com", "v1", "CronTab", "crontabs", list).ran);
  CRDMigrator failing([]() -> base::Result<std::vector<crd::CustomResourceDefinition>> { return base::Unavailable("down"); },
                      getter);
  auto f = failing.Migrate("example.com", "v1", "CronTab", "crontabs", list);
  EXPECT_FALSE(f.ran);
  EXPECT_NE(f.status.message().find("can't determine if TPR should migrate"), std::string::npos) << f.status.message();
}

}  // namespace
}  // namespace unicorv::pkg::master::thirdparty
