// The discovery handlers of custom resources: a group document at
// /apis/<group>, a resource list at /apis/<group>/<version>, each served by
// the handler stored for it while there is one, everything else by the
// delegate; the discovery controller rebuilds them from the definitions.
#include "extensions-server/apiserver/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "client/tools/cache/listwatch.h"
#include "extensions-server/apis/apiextensions/helpers.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/json.h"

namespace unicorv::extensions_server::apiserver {
namespace {

// A handler that answers 200 with its own name.
base::http::Handler Named(std::string name) {
  // The name is captured by value, because the handler outlives the call that made it.
  return [name](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    (void)w.Send(base::http::PlainError(200, name));
  };
}

// Runs one path through a handler and returns the first line of the body, which is the name a
// Named handler sent. Without a newline, find gives npos and the whole body is returned.
std::string Serve(const std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&)>& serve,
                  const std::string& path) {
  base::http::ServerRequest req;
  req.path = path;
  base::http::ResponseRecorder w;
  serve(req, w);
  return w.body.substr(0, w.body.find('\n'));
}

// Tests the two handler tables alone, without the controller: empty, filled, then emptied again.
TEST(DiscoveryHandlers, StoredDocumentsServeTheirPathsAndTheRestGoesToTheDelegate) {
  VersionDiscoveryHandler versions(Named("delegate"));
  GroupDiscoveryHandler groups(Named("delegate"));
  // An empty optional, not an empty handler, marks a missing entry; ServeHTTP relies on that to
  // choose the delegate.
  EXPECT_FALSE(versions.GetDiscovery({"ex.test", "v1"}));
  EXPECT_FALSE(groups.GetDiscovery("ex.test"));

  versions.SetDiscovery({"ex.test", "v1"}, Named("ex.test/v1"));
  groups.SetDiscovery("ex.test", Named("ex.test"));
  ASSERT_TRUE(versions.GetDiscovery({"ex.test", "v1"}));
  ASSERT_TRUE(groups.GetDiscovery("ex.test"));
  // The version is part of the key, so a neighbour in the same group is not found.
  EXPECT_FALSE(versions.GetDiscovery({"ex.test", "v2"}));

  auto version = [&](auto& req, auto& w) { versions.ServeHTTP(req, w); };
  auto group = [&](auto& req, auto& w) { groups.ServeHTTP(req, w); };
  // Each path goes to both handlers. They tell their paths apart by the number of parts, so no
  // path here is answered from both tables, and a trailing slash makes no difference.
  struct Case {
    const char* path;
    std::string by_version, by_group;
  } cases[] = {
      {"/apis/ex.test/v1", "ex.test/v1", "delegate"},
      {"/apis/ex.test/v1/", "ex.test/v1", "delegate"},
      {"/apis/ex.test/v2", "delegate", "delegate"},
      {"/apis/ex.test", "delegate", "ex.test"},
      {"/apis/ex.test/", "delegate", "ex.test"},
      {"/apis/other.test", "delegate", "delegate"},
      {"/api/ex.test/v1", "delegate", "delegate"},
      {"/apis", "delegate", "delegate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(version, c.path), c.by_version) << c.path;
    EXPECT_EQ(Serve(group, c.path), c.by_group) << c.path;
  }

  // After removal the same paths must reach the delegate again, although they were served from the
  // tables just before.
  versions.UnsetDiscovery({"ex.test", "v1"});
  groups.UnsetDiscovery("ex.test");
  groups.UnsetDiscovery("never.test");  // nothing to remove: no change
  EXPECT_FALSE(versions.GetDiscovery({"ex.test", "v1"}));
  EXPECT_EQ(Serve(version, "/apis/ex.test/v1"), "delegate");
  EXPECT_EQ(Serve(group, "/apis/ex.test"), "delegate");
}

namespace api = ::unicorv::extensions_server::apis::apiextensions;
namespace cache = ::unicorv::client::tools::cache;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace request = ::unicorv::server::endpoints::request;

// Every request has an (empty) context.
class AnyContext final : public request::RequestContextMapper {
 public:
  // An empty context rather than nullopt, so that the document handlers do not find it missing.
  std::optional<request::Context> Get(const base::http::ServerRequest&) const override { return request::Context(); }
  base::Status Update(const base::http::ServerRequest&, request::Context) override { return base::OkStatus(); }
};

// Accepted under names of its own (the documents show the accepted ones).
api::CustomResourceDefinition Def(const std::string& plural, const std::string& group, const std::string& version,
                                  bool established) {
  // Def("widgets", "a.test", "v1", true) is named "widgets.a.test" and accepted with singular
  // "widgets-one", short name "wi" and kind "Kwidgets". The spec asks for other singular and kind
  // names, so a document built from the spec would fail the checks.
  api::CustomResourceDefinition crd;
  crd.ObjectMeta.Name = plural + "." + group;
  crd.Spec.Group = group;
  crd.Spec.Version = version;
  crd.Spec.Scope = api::kNamespaceScoped;
  crd.Spec.Names = {plural, "requested", {}, "Requested", "RequestedList"};
  crd.Status.AcceptedNames = {plural, plural + "-one", {plural.substr(0, 2)}, "K" + plural, "K" + plural + "List"};
  // Without this condition Sync passes over the definition, which is how the tests get a pending
  // one.
  if (established) api::SetCRDCondition(&crd, {api::kEstablished, api::kConditionTrue, {}, "InitialNamesAccepted", ""});
  return crd;
}

// A controller over an informer that is not started: list and watch would only return errors, and
// the tests fill the informer's indexer by hand and call Sync themselves.
struct DiscoveryFixture {
  std::shared_ptr<cache::SharedIndexInformer> informer = std::make_shared<cache::SharedIndexInformer>(
      std::make_shared<cache::ListWatch>(
          [](const auto&) { return std::pair{machinery::runtime::ObjectPtr(), cache::Error(base::Unavailable("none"))}; },
          [](const auto&) {
            return std::pair{std::shared_ptr<machinery::watch::Interface>(), cache::Error(base::Unavailable("none"))};
          }),
      machinery::reflect::TypeOf<api::CustomResourceDefinition>(), base::clock::Duration(0),
      cache::Indexers{{cache::kNamespaceIndex, cache::MetaNamespaceIndexFunc}});
  std::shared_ptr<VersionDiscoveryHandler> versions = std::make_shared<VersionDiscoveryHandler>(Named("delegate"));
  std::shared_ptr<GroupDiscoveryHandler> groups = std::make_shared<GroupDiscoveryHandler>(Named("delegate"));
  // Declared after the informer and the handlers because members are initialised in this order and
  // it takes all three. The lister reads the same indexer that Cache and Drop change.
  DiscoveryController controller{
      informer, DiscoveryController::CRDLister(informer->GetIndexer(), {api::kGroupName, "customresourcedefinition"}),
      versions, groups, std::make_shared<AnyContext>()};

  // Writes straight to the indexer and queues nothing, so the documents change only at the next
  // Sync.
  void Cache(const api::CustomResourceDefinition& crd) {
    ASSERT_TRUE(informer->GetIndexer()->Add(cache::Item(machinery::runtime::MakeObject(crd))).ok());
  }
  void Drop(const api::CustomResourceDefinition& crd) {
    ASSERT_TRUE(informer->GetIndexer()->Delete(cache::Item(machinery::runtime::MakeObject(crd))).ok());
  }
  // The stored document of a path, decoded; nullopt when the delegate answers.
  template <class T>
  std::optional<T> Document(const std::string& path) {
    base::http::ServerRequest req;
    req.path = path;
    base::http::ResponseRecorder w;
    // "/apis/a.test/v1" has three slashes and goes to the version handler, "/apis/a.test" has two
    // and goes to the group handler. Paths must be given without a trailing slash, or the count is
    // off.
    if (std::count(path.begin(), path.end(), '/') == 3) {
      versions->ServeHTTP(req, w);
    } else {
      groups->ServeHTTP(req, w);
    }
    // The fixture's delegate answers with this word, while a stored document is JSON and starts
    // differently.
    if (w.body.starts_with("delegate")) return std::nullopt;
    T out;
    EXPECT_TRUE(machinery::reflect::FromJson(w.body, &out).ok()) << w.body;
    return out;
  }
};

// Sorted, so the checks do not depend on the order in which the lister returns the definitions.
std::vector<std::string> GroupVersions(const metav1::APIGroup& g) {
  std::vector<std::string> out;
  for (const auto& v : g.Versions) out.push_back(v.GroupVersion);
  std::sort(out.begin(), out.end());
  return out;
}

// A group version's documents follow the established definitions: the
// group lists every established version, the version lists its resources
// under their accepted names (fewer verbs while terminating), and a group
// or version with no established definition has no document.
TEST(DiscoveryController, SyncBuildsAndDropsTheDocumentsOfAGroupVersion) {
  DiscoveryFixture f;
  const auto widgets = Def("widgets", "a.test", "v1", true);
  auto gadgets = Def("gadgets", "a.test", "v2", true);
  // Terminating is added to a definition that stays established, so it keeps its place in the
  // documents and only loses verbs.
  api::SetCRDCondition(&gadgets, {api::kTerminating, api::kConditionTrue, {}, "InstanceDeletionPending", ""});
  const auto pending = Def("pendings", "a.test", "v3", false);
  for (const auto& d : {widgets, gadgets, pending, Def("others", "b.test", "v1", true)}) f.Cache(d);
  // Synced once at the start and not again; the last two checks rely on this to show that syncs of
  // "a.test" leave other groups alone. An error converts to true, hence ASSERT_FALSE for success.
  ASSERT_FALSE(f.controller.Sync("b.test", "v1"));

  // The vectors are compared element by element, so the order must match the one Sync writes.
  const std::vector<std::string> all = {"delete", "deletecollection", "get", "list", "patch", "create", "update", "watch"};
  const std::vector<std::string> terminating = {"delete", "deletecollection", "get", "list", "watch"};
  struct Case {
    const char* version;
    std::optional<std::string> resource;  // nullopt: no resource list
    std::vector<std::string> verbs;
  } cases[] = {
      {"v1", "widgets", all},
      {"v2", "gadgets", terminating},
      {"v3", std::nullopt, {}},  // not established
  };
  for (const Case& c : cases) {
    // Each round syncs one version but checks the group document too. It must name v1 and v2 every
    // time: already in the first round, when v2 has not been synced, and also in the v3 round,
    // where v3 itself is not established.
    ASSERT_FALSE(f.controller.Sync("a.test", c.version)) << c.version;
    auto group = f.Document<metav1::APIGroup>("/apis/a.test");
    ASSERT_TRUE(group) << c.version;
    EXPECT_EQ(GroupVersions(*group), (std::vector<std::string>{"a.test/v1", "a.test/v2"})) << c.version;
    auto list = f.Document<metav1::APIResourceList>(std::string("/apis/a.test/") + c.version);
    ASSERT_EQ(list.has_value(), c.resource.has_value()) << c.version;
    // For v3 the missing list is the expected result, and there is nothing further to look at.
    if (!list) continue;
    // An assert, because the next line reads element 0. One entry also shows that definitions of
    // other versions and groups stay out of the list.
    ASSERT_EQ(list->APIResources.size(), 1u) << c.version;
    const auto& r = list->APIResources[0];
    EXPECT_EQ(r.Name, *c.resource);
    // For "widgets" these expect "widgets-one", "Kwidgets" and "wi", the accepted names from Def.
    EXPECT_EQ(r.SingularName, *c.resource + "-one");
    EXPECT_EQ(r.Kind, "K" + *c.resource);
    EXPECT_EQ(r.ShortNames, (std::vector<std::string>{c.resource->substr(0, 2)}));
    EXPECT_TRUE(r.Namespaced);
    ASSERT_TRUE(r.Verbs) << c.version;
    EXPECT_EQ(r.Verbs->Items, c.verbs) << c.version;
  }

  // One of two versions gone: the group stays with the other, the
  // version's list goes; the last one gone takes the group too.
  f.Drop(widgets);
  // Dropping the definition alone changes no document; this sync finds the group through gadgets
  // but no v1, so it removes only the v1 list.
  ASSERT_FALSE(f.controller.Sync("a.test", "v1"));
  EXPECT_FALSE(f.Document<metav1::APIResourceList>("/apis/a.test/v1"));
  auto group = f.Document<metav1::APIGroup>("/apis/a.test");
  ASSERT_TRUE(group);
  EXPECT_EQ(GroupVersions(*group), (std::vector<std::string>{"a.test/v2"}));
  // With v1 gone, the preferred version has to move to the one that is left.
  EXPECT_EQ(group->PreferredVersion.GroupVersion, "a.test/v2");
  f.Drop(gadgets);
  // Nothing established remains in the group, since the pending definition does not count, so Sync
  // removes the group document along with the v2 list.
  ASSERT_FALSE(f.controller.Sync("a.test", "v2"));
  EXPECT_FALSE(f.Document<metav1::APIResourceList>("/apis/a.test/v2"));
  EXPECT_FALSE(f.Document<metav1::APIGroup>("/apis/a.test"));
  // Another group's documents stay.
  EXPECT_TRUE(f.Document<metav1::APIResourceList>("/apis/b.test/v1"));
  EXPECT_TRUE(f.Document<metav1::APIGroup>("/apis/b.test"));
}

}  // namespace
}  // namespace unicorv::extensions_server::apiserver
