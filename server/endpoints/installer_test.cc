/*
 * Runs the installer over fake and hand-written pod storages and checks what comes out: the web
 * service's routes, the discovery entries and the errors of refused paths. Tests of documentation,
 * kinds and scopes call Install and read the Installed value directly. Tests of serving add the
 * group version to a container with InstallREST or UpdateREST and send requests through the
 * fixture's chain, which records the request information before it dispatches. Each test gets a
 * new fixture, so storages and their call logs start afresh, while the scheme, the codecs and the
 * metrics registry are shared by the whole process. Many tests keep pointers into an Installed
 * value's routes or resources, so that value has to stay alive while they are read.
 */
#include "server/endpoints/installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/metrics/metrics.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/value.h"
#include "pkg/api/register.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints {
namespace {

namespace http = base::http;
namespace meta = machinery::api::meta;
namespace schema = machinery::runtime::schema;
using testing::MakeRequest;

// The chain's part that matters here: a context per request holding the
// parsed request information.
class InstallerTest : public ::testing::Test {
 protected:
  // Describes the core group as a complete, installable group version. The member initializers
  // have already run here, so the mapper and both storages exist. A test that needs something else
  // changes gv_, or a copy of it, before installing.
  InstallerTest() {
    (void)testing::PodScope();  // installs the core group
    // The core group has an empty name, so the service's root is the root path and the version
    // alone: "/api" and "v1" give /api/v1, the prefix of most targets below.
    gv_.Root = "/api";
    gv_.GroupVersion = runtime::GroupVersion("", "v1");
    gv_.Mapper = pkg::api::Registry().RESTMapper();
    // The aliasing constructor with an empty owner gives a shared_ptr that points to the codecs
    // without owning them: nothing is deleted when the last copy goes, and no copy keeps the
    // codecs alive.
    gv_.Serializer = std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(std::shared_ptr<void>(),
                                                                                       &pkg::api::Codecs());
    gv_.ParameterCodec = &pkg::api::ParameterCodec();
    // One scheme plays six roles through raw pointers. As the roles are separate fields, a test
    // can put its own typer or creater in one of them and leave the other five with the scheme.
    const auto& scheme = pkg::api::Scheme();
    gv_.Typer = &scheme;
    gv_.Creater = &scheme;
    gv_.Convertor = &scheme;
    gv_.Copier = &scheme;
    gv_.Defaulter = &scheme;
    gv_.UnsafeConvertor = &scheme;
    // This has to be the mapper Chain uses as well: a route finds its request's context only in
    // the mapper where that request was registered.
    gv_.Context = mapper_;
    gv_.Storage["pods"] = pods_;
    gv_.Storage["pods/status"] = status_;
  }

  // The order of the layers matters. WithRequestContext is outermost, so the mapper already has a
  // context for the request when the inner handler reads and extends it, and the information is
  // stored before Dispatch runs a route. The handler captures this fixture and must not outlive
  // it.
  http::Handler Chain() {
    auto inner = [this](http::ServerRequest& r, http::ResponseWriter& w) {
      // A failed parse is not reported: the request is dispatched all the same, with the
      // information as far as it was filled in.
      auto info = std::make_shared<request::RequestInfo>();
      (void)request::RequestInfoFactory{}.NewRequestInfo(r, *info);
      (void)mapper_->Update(r, request::WithRequestInfo(*mapper_->Get(r), info));
      container_.Dispatch(r, w);
    };
    return request::WithRequestContext(inner, mapper_);
  }
  // Runs one request to its end in the calling thread and returns what was recorded. The container
  // and the storages live on between calls, so a later request sees what an earlier one created or
  // deleted.
  http::ResponseRecorder Serve(const testing::Req& r) {
    http::ServerRequest req = MakeRequest(r);
    http::ResponseRecorder w;
    Chain()(req, w);
    return w;
  }

  // Declared ahead of gv_ and container_, so it is built before the constructor copies it and
  // destroyed after the routes that use it.
  std::shared_ptr<request::RequestContextMapper> mapper_ = request::NewRequestContextMapper();
  std::shared_ptr<testing::FakeStorage> pods_ = testing::PodStorage();
  // A second fake rather than pods_ again: each keeps its own call log, so a test can tell which
  // path a request reached.
  std::shared_ptr<testing::FakeStorage> status_ = testing::PodStorage();
  APIGroupVersion gv_;
  // As the last member it is destroyed first, so its routes go before the objects they were
  // installed with.
  webservice::Container container_;
};

// A text that does not parse marks the test as failed but does not stop it; the caller gets the
// value as the parser left it.
machinery::reflect::Value Json(const std::string& s) {
  machinery::reflect::Value v;
  EXPECT_TRUE(machinery::reflect::ParseJsonValue(s, &v).ok()) << s;
  return v;
}

TEST_F(InstallerTest, RoutesServeEveryVerbOfTheStorage) {
  ASSERT_FALSE(gv_.InstallREST(container_));
  // The body gives neither kind nor apiVersion, so a create or update has to take the kind from
  // the route it came in by.
  constexpr char kPod[] = R"({"metadata":{"name":"foo"},"spec":{"containers":[{"name":"c","image":"x"}]}})";
  struct Step {
    testing::Req req;
    int code;
  };
  // The steps depend on their order. The first creates foo, the next ones read, replace and patch
  // it, and the seventh deletes it, so the GET that gave 200 as the second step gives 404 as the
  // ninth. The last step gets 405 and not 404 because the item path has routes, but none for POST.
  const std::vector<Step> steps = {
      {{.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPod}, 201},
      {{.target = "/api/v1/namespaces/default/pods/foo"}, 200},
      {{.target = "/api/v1/namespaces/default/pods"}, 200},
      {{.target = "/api/v1/pods"}, 200},
      {{.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kPod}, 200},
      {{.method = "PATCH", .target = "/api/v1/namespaces/default/pods/foo", .body = R"({"metadata":{"labels":{"a":"b"}}})",
        .content_type = "application/merge-patch+json"},
       200},
      {{.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo"}, 200},
      {{.method = "DELETE", .target = "/api/v1/namespaces/default/pods"}, 200},
      {{.target = "/api/v1/namespaces/default/pods/foo"}, 404},
      {{.method = "POST", .target = "/api/v1/namespaces/default/pods/foo"}, 405},
  };
  for (const Step& s : steps) {
    auto w = Serve(s.req);
    EXPECT_EQ(w.status, s.code) << s.req.method << " " << s.req.target << ": " << w.body;
  }
  // Every route counts its requests.
  std::string text = base::metrics::DefaultRegistry().TextExposition();
  // Looks for the series and not for its value: the registry belongs to the process, so requests
  // sent by other tests may be counted in it too.
  EXPECT_NE(text.find("code=\"201\",contentType=\"application/json\",resource=\"pods\",subresource=\"\",verb=\"POST\""),
            std::string::npos);
  std::vector<std::string> calls = pods_->Calls();
  // Stops the test before the indexed reads below if the log is too short. Eight steps succeed, so
  // at least eight calls are expected.
  ASSERT_GE(calls.size(), 8u);
  EXPECT_EQ(calls[0], "create default/foo");
  // Index 3 is the fourth step, GET /api/v1/pods. It names no namespace, so nothing follows the
  // space; a list in "default" is logged as "list default".
  EXPECT_EQ(calls[3], "list ");
}

TEST_F(InstallerTest, UpdateAddsPathsToTheServiceAlreadyThere) {
  // The copy shares the mapper, codecs and context with gv_, and differs in its storages alone.
  // Root and version stay the same, which is how UpdateREST finds the service to extend.
  APIGroupVersion later = gv_;
  later.Storage = {{"podmirrors", status_}};
  Error err = later.UpdateREST(container_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(machinery::api::errors::IsInternalError(err)) << err.Text();
  EXPECT_NE(err.Text().find("unable to find an existing webservice for prefix /api/v1"), std::string::npos)
      << err.Text();
  // The failed update must leave the container as it was, without a half-built service for this
  // prefix.
  EXPECT_TRUE(container_.RegisteredWebServices().empty());

  ASSERT_FALSE(gv_.InstallREST(container_));
  EXPECT_EQ(Serve({.target = "/api/v1/namespaces/default/podmirrors"}).status, 404);
  // Shows that the 404 came from the container, which had no such route, and not from a storage
  // that was asked and found nothing.
  EXPECT_TRUE(status_->Calls().empty());

  err = later.UpdateREST(container_);
  ASSERT_FALSE(err) << err.Text();
  // Still one service: the update added its paths to the one InstallREST made and did not register
  // a second at the same root.
  ASSERT_EQ(container_.RegisteredWebServices().size(), 1u);
  EXPECT_EQ(Serve({.target = "/api/v1/namespaces/default/podmirrors"}).status, 200);
  ASSERT_FALSE(status_->Calls().empty());
  EXPECT_EQ(status_->Calls().back(), "list default");
  // The routes installed first still serve.
  EXPECT_EQ(Serve({.target = "/api/v1/namespaces/default/pods"}).status, 200);
  EXPECT_EQ(pods_->Calls().back(), "list default");
}

TEST_F(InstallerTest, WatchRoutesForceTheWatch) {
  // Serve returns only when the handler does, so a watch that stayed open would hold the test
  // here.
  pods_->end_watches = true;
  ASSERT_FALSE(gv_.InstallREST(container_));
  // The target has no watch query parameter. The storage offers one way to list and one to watch,
  // and it is the route under /watch/ that picks the second.
  auto w = Serve({.target = "/api/v1/watch/namespaces/default/pods"});
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.streamed);
  w = Serve({.target = "/api/v1/watch/pods"});
  EXPECT_TRUE(w.streamed);
  EXPECT_EQ(pods_->Calls().back(), "watch ");
}

TEST_F(InstallerTest, DiscoveryListsResourcesWithSortedVerbsAndNoAPIVersion) {
  ASSERT_FALSE(gv_.InstallREST(container_));
  auto w = Serve({.target = "/api/v1"});
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(v.Find("kind")->as_string(), "APIResourceList");
  EXPECT_EQ(v.Find("apiVersion"), nullptr) << w.body;
  EXPECT_EQ(v.Find("groupVersion")->as_string(), "v1");
  const auto& res = v.Find("resources")->as_list();
  // The two entries follow the order of the storage map, which sorts by path: "pods" comes before
  // "pods/status". The indexes below rely on it.
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].Find("name")->as_string(), "pods");
  EXPECT_EQ(res[0].Find("kind")->as_string(), "Pod");
  EXPECT_TRUE(res[0].Find("namespaced")->as_bool());
  std::vector<std::string> verbs;
  for (const auto& x : res[0].Find("verbs")->as_list()) verbs.push_back(x.as_string());
  // The verbs are in alphabetical order, whatever order the routes were added in; "delete" sorts
  // before "deletecollection" because it is a prefix of it.
  EXPECT_EQ(verbs, (std::vector<std::string>{"create", "delete", "deletecollection", "get", "list", "patch",
                                             "update", "watch"}));
  EXPECT_EQ(res[1].Find("name")->as_string(), "pods/status");
}

// Only the core group and "extensions" write their resource lists without
// an apiVersion; every other group's list keeps it.
TEST_F(InstallerTest, ResourceListsOfOtherGroupsKeepTheirAPIVersion) {
  struct Case {
    std::string root, group, version;
    bool stripped;
  };
  // The first two cases differ in root, group and version and are both stripped, while the third
  // shares its root with the second and is not. So the group decides, not the root.
  const std::vector<Case> cases = {
      {"/api", "", "v1", true},
      {"/apis", "extensions", "v1beta1", true},
      {"/apis", "batch", "v1", false},
  };
  for (const Case& c : cases) {
    webservice::Container container;
    APIGroupVersion gv = gv_;
    gv.Root = c.root;
    gv.GroupVersion = runtime::GroupVersion(c.group, c.version);
    // With no storages the service has just its resource list to serve, so none of these groups
    // needs kinds that the mapper knows.
    gv.Storage.clear();
    ASSERT_FALSE(gv.InstallREST(container));
    // The empty group adds no segment: the three targets are /api/v1, /apis/extensions/v1beta1 and
    // /apis/batch/v1.
    const std::string target = c.root + (c.group.empty() ? "" : "/" + c.group) + "/" + c.version;
    http::ServerRequest req = MakeRequest({.target = target});
    http::ResponseRecorder w;
    // Chain dispatches to the fixture's container, so this local one gets a chain of its own. It
    // stores no request information, which the resource list does without.
    request::WithRequestContext([&](http::ServerRequest& r, http::ResponseWriter& rw) { container.Dispatch(r, rw); },
                                mapper_)(req, w);
    ASSERT_EQ(w.status, 200) << target << ": " << w.body;
    auto v = Json(w.body);
    EXPECT_EQ(v.Find("kind")->as_string(), "APIResourceList") << target;
    EXPECT_EQ(v.Find("apiVersion") == nullptr, c.stripped) << target << ": " << w.body;
  }
}

TEST_F(InstallerTest, OperationNamesAndDocumentation) {
  Installed in = Install(gv_);
  ASSERT_TRUE(in.errors.empty());
  std::map<std::string, std::string> ops;  // "METHOD path" -> operation
  // Joining the operation and the sentence lets one comparison check both. Looking up a missing
  // route with [] gives an empty string, so the comparison fails and shows the expected text;
  // absence has to be checked with count, since [] would insert the key.
  for (const auto& r : in.service->Routes()) ops[r.method + " " + r.path] = r.operation + " | " + r.doc;
  // A name is built from the action, the scope, the kind and the subresource. "list", "Namespaced"
  // and "Pod" give listNamespacedPod, and the status route adds "Status" at the end. Across
  // namespaces, "Namespaced" is dropped and "ForAllNamespaces" is appended.
  EXPECT_EQ(ops["GET /api/v1/namespaces/{namespace}/pods"], "listNamespacedPod | list or watch objects of kind Pod");
  EXPECT_EQ(ops["GET /api/v1/pods"], "listPodForAllNamespaces | list or watch objects of kind Pod");
  EXPECT_EQ(ops["GET /api/v1/watch/namespaces/{namespace}/pods"],
            "watchNamespacedPodList | watch individual changes to a list of Pod");
  EXPECT_EQ(ops["GET /api/v1/watch/pods"], "watchPodListForAllNamespaces | watch individual changes to a list of Pod");
  EXPECT_EQ(ops["GET /api/v1/namespaces/{namespace}/pods/{name}/status"],
            "readNamespacedPodStatus | read status of the specified Pod");
  EXPECT_EQ(ops["POST /api/v1/namespaces/{namespace}/pods"], "createNamespacedPod | create a Pod");
  EXPECT_EQ(ops["DELETE /api/v1/namespaces/{namespace}/pods"],
            "deletecollectionNamespacedPod | delete collection of Pod");
  // Subresources never get the cross-namespace actions.
  EXPECT_EQ(ops.count("GET /api/v1/status"), 0u);
}

// A subresource registered under a kind of its own: the kind is what
// discovery and the kind extension name, while the operation names and the
// sentences keep the parent's kind.
TEST_F(InstallerTest, ASubresourceRegisteredUnderAnotherKindNamesThatKind) {
  // The storage itself still makes pods. Without the entry on the next line this path would be
  // registered as Pod, so "Binding" in the checks below can come from that entry alone.
  gv_.Storage["pods/binding"] = testing::PodStorage();
  gv_.SubresourceGroupVersionKind["pods/binding"] = runtime::GroupVersionKind{"", "v1", "Binding"};
  Installed in = Install(gv_);
  ASSERT_TRUE(in.errors.empty()) << in.errors[0].Text();
  const metav1::APIResource* entry = nullptr;
  for (const auto& r : in.resources) {
    if (r.Name == "pods/binding") entry = &r;
  }
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Kind, "Binding");
  EXPECT_TRUE(entry->Namespaced);
  const webservice::Route* put = nullptr;
  const webservice::Route* pod = nullptr;
  // Both pointers refer to elements of the service's route list, so they hold as long as "in" does
  // and no route is added.
  for (const auto& r : in.service->Routes()) {
    if (r.method != "PUT") continue;
    if (r.path == "/api/v1/namespaces/{namespace}/pods/{name}/binding") put = &r;
    if (r.path == "/api/v1/namespaces/{namespace}/pods/{name}") pod = &r;
  }
  ASSERT_NE(put, nullptr);
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(put->operation, "replaceNamespacedPodBinding");
  EXPECT_EQ(put->doc, "replace binding of the specified Pod");
  // Metadata values are JSON texts, so a string carries its quotes and the kind extension has to
  // be parsed before its fields can be compared.
  EXPECT_EQ(put->metadata.at("x-corvane-action"), "\"put\"");
  machinery::reflect::Value gvk = Json(put->metadata.at("x-corvane-group-version-kind"));
  EXPECT_EQ(gvk.as_map().at("group").as_string(), "");
  EXPECT_EQ(gvk.as_map().at("version").as_string(), "v1");
  EXPECT_EQ(gvk.as_map().at("kind").as_string(), "Binding");
  // The replacement is keyed by the whole path "pods/binding", so the parent's own routes keep the
  // kind Pod.
  EXPECT_EQ(Json(pod->metadata.at("x-corvane-group-version-kind")).as_map().at("kind").as_string(), "Pod");
  // The path's name parameter is described by the kind it is served as.
  auto name = std::find_if(put->params.begin(), put->params.end(), [](const auto& p) { return p.name == "name"; });
  ASSERT_NE(name, put->params.end());
  EXPECT_EQ(name->description, "name of the Binding");
}

// A storage that answers in a form of its own (a log as plain text).
class TextStorage final : public registry::rest::Getter, public registry::rest::StorageMetadata {
 public:
  // Three sources meet in this storage: New decides the kind the path is registered under, Get
  // returns a string, and ProducesObject names the type to document. The test can therefore tell
  // which of them a route's documentation follows.
  runtime::ObjectPtr New() const override { return runtime::MakeObject(pkg::api::Pod{}); }
  registry::rest::ObjectResult Get(const request::Context&, const std::string&,
                                   const metav1::GetOptions&) const override {
    return {runtime::MakeObject(std::string("a line\n")), {}};
  }
  std::vector<std::string> ProducesMIMETypes(const std::string&) const override { return {"text/plain"}; }
  runtime::ObjectPtr ProducesObject(const std::string&) const override {
    return runtime::MakeObject(std::string());
  }
};

TEST_F(InstallerTest, StorageMetadataComesFirstInWhatARouteProduces) {
  gv_.Storage["pods/log"] = std::make_shared<TextStorage>();
  Installed in = Install(gv_);
  ASSERT_TRUE(in.errors.empty());
  std::map<std::string, const webservice::Route*> routes;
  for (const auto& r : in.service->Routes()) routes[r.method + " " + r.path] = &r;
  // A missing route makes [] return a null pointer, so the null check has to come before any use
  // of it.
  const webservice::Route* log = routes["GET /api/v1/namespaces/{namespace}/pods/{name}/log"];
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->doc, "read log of the specified Pod");
  // At least two are needed: the storage's own form first, followed by what the serializers offer.
  // The storage adds to the list and does not replace it.
  ASSERT_GE(log->documented_produces.size(), 2u);
  EXPECT_EQ(log->documented_produces[0], "text/plain");
  EXPECT_EQ(log->documented_produces[1], "application/json");
  EXPECT_EQ(log->writes, machinery::reflect::TypeOf<std::string>());
  ASSERT_FALSE(log->returns.empty());
  EXPECT_EQ(log->returns[0].model, machinery::reflect::TypeOf<std::string>());

  // Without metadata: the serializers' forms and the path's own kind.
  const webservice::Route* pod = routes["GET /api/v1/namespaces/{namespace}/pods/{name}"];
  ASSERT_NE(pod, nullptr);
  ASSERT_FALSE(pod->documented_produces.empty());
  EXPECT_EQ(pod->documented_produces[0], "application/json");
  ASSERT_NE(pod->writes, nullptr);
  EXPECT_NE(pod->writes, machinery::reflect::TypeOf<std::string>());
}

// A log storage: its get options are the pod log options.
class LogStorage final : public registry::rest::GetterWithOptions {
 public:
  runtime::ObjectPtr New() const override { return runtime::MakeObject(pkg::api::Pod{}); }
  registry::rest::ObjectResult Get(const request::Context&, const std::string&,
                                   const runtime::ObjectPtr&) const override {
    return {runtime::MakeObject(std::string("a line\n")), {}};
  }
  // Sets the options object alone, so the route takes its query parameters from PodLogOptions.
  // ProxyConnect further down also asks for a path parameter.
  registry::rest::OptionsSpec NewGetOptions() const override {
    return {.options = runtime::MakeObject(pkg::api::PodLogOptions{})};
  }
};

TEST_F(InstallerTest, QueryParametersTakeTheOptionRecordsTexts) {
  gv_.Storage["pods/log"] = std::make_shared<LogStorage>();
  // The keys are JSON member names, not C++ ones. The hook returns pointers to these maps, so they
  // are declared outside the loop and outlive each Install.
  const std::map<std::string, std::string> log_docs = {{"follow", "Keep reading."}};
  const std::map<std::string, std::string> list_docs = {{"labelSelector", "Labels to match."}};
  auto hook = [&](const machinery::reflect::TypeInfo* t) -> const std::map<std::string, std::string>* {
    // Type descriptions are compared by address, which works because TypeOf gives the same object
    // each time for one type.
    if (t == machinery::reflect::TypeOf<pkg::api::PodLogOptions>()) return &log_docs;
    if (t == machinery::reflect::TypeOf<metav1::ListOptions>()) return &list_docs;
    return nullptr;
  };
  struct Case {
    const char* name;
    OptionDocsFunc docs;
    std::string follow, since, label_selector, watch;
  };
  // The hook's first case covers a partial record as well: log_docs has "follow" but not
  // "sinceSeconds", so the second description is expected to be empty although the record is
  // known.
  const std::vector<Case> cases = {
      {"with a hook", hook, "Keep reading.", "", "Labels to match.", ""},
      // An option record without texts: every description is empty.
      {"with a hook that knows no record", [](const machinery::reflect::TypeInfo*) {
         return static_cast<const std::map<std::string, std::string>*>(nullptr);
       }, "", "", "", ""},
      {"without a hook", nullptr, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gv_.OptionDocs = c.docs;
    Installed in = Install(gv_);
    ASSERT_TRUE(in.errors.empty());
    std::map<std::string, std::map<std::string, const webservice::Param*>> params;
    for (const auto& r : in.service->Routes()) {
      for (const auto& p : r.params) params[r.method + " " + r.path][p.name] = &p;
    }
    auto& log = params["GET /api/v1/namespaces/{namespace}/pods/{name}/log"];
    auto& list = params["GET /api/v1/namespaces/{namespace}/pods"];
    // These checks come first because the [] lookups below would insert a null pointer for a
    // missing parameter and then read through it.
    ASSERT_TRUE(log.count("follow") && log.count("sinceSeconds"));
    ASSERT_TRUE(list.count("labelSelector") && list.count("watch"));
    EXPECT_EQ(log["follow"]->description, c.follow);
    // The data type is taken from the member itself and not from the hook, so it is the same in
    // all three cases.
    EXPECT_EQ(log["follow"]->data_type, "boolean");
    EXPECT_EQ(log["sinceSeconds"]->description, c.since);
    EXPECT_EQ(list["labelSelector"]->description, c.label_selector);
    EXPECT_EQ(list["watch"]->description, c.watch);
    // Path parameters and "pretty" keep their own texts.
    EXPECT_EQ(log["name"]->description, "name of the Pod");
    EXPECT_EQ(list["pretty"]->description, "If 'true', then the output is pretty printed.");
  }
}

TEST_F(InstallerTest, BadPathsFailAloneAndAMissingContextFailsAll) {
  gv_.Storage["pods/a/b"] = pods_;
  Installed in = Install(gv_);
  ASSERT_EQ(in.errors.size(), 1u);
  EXPECT_EQ(in.errors[0].Text(),
            "error in registering resource: pods/a/b, api_installer allows only one or two segment paths "
            "(resource or resource/subresource)");
  // The refused path takes nothing with it: pods and pods/status are still installed.
  EXPECT_EQ(in.resources.size(), 2u);
  gv_.Context = nullptr;
  Installed none = Install(gv_);
  // One error for each of the three paths. Even pods/a/b now reports the missing context and not
  // its segments, so the context is checked ahead of the path's shape.
  ASSERT_EQ(none.errors.size(), 3u);
  for (const Error& e : none.errors) EXPECT_NE(e.Text().find("v1 missing Context"), std::string::npos) << e.Text();
  EXPECT_TRUE(none.resources.empty());
}

// A mapper that puts every kind in a scope of the given name.
class ScopedMapper final : public meta::RESTMapper {
 public:
  class Scope final : public meta::RESTScope {
   public:
    explicit Scope(std::string name) : name_(std::move(name)) {}
    // The singular names the path variable and the plural its segment, so a scoped path holds
    // "galaxies/{galaxy}". The words differ from the usual ones to show that they are read from
    // the scope.
    std::string ArgumentName() const override { return "galaxy"; }
    std::string Name() const override { return name_; }
    std::string ParamDescription() const override { return "the galaxy"; }
    std::string ParamName() const override { return "galaxies"; }

   private:
    std::string name_;
  };
  ScopedMapper(std::shared_ptr<const meta::RESTMapper> inner, std::string scope)
      : inner_(std::move(inner)), scope_(std::move(scope)) {}
  meta::MapResult<schema::GroupVersionKind> KindFor(const schema::GroupVersionResource& r) const override {
    return inner_->KindFor(r);
  }
  meta::MapResult<std::vector<schema::GroupVersionKind>> KindsFor(const schema::GroupVersionResource& r) const override {
    return inner_->KindsFor(r);
  }
  meta::MapResult<meta::RESTMapping> RESTMappingFor(const schema::GroupKind& gk,
                                                    const std::vector<std::string>& versions) const override {
    // This lookup is the one place where the wrapper changes an answer; the others pass through. A
    // failed lookup is returned untouched. The scope handed out is a member of this mapper, so a
    // mapping must not be used after the mapper is gone.
    auto m = inner_->RESTMappingFor(gk, versions);
    if (m.ok()) m.value.Scope = &scope_;
    return m;
  }
  meta::MapResult<std::vector<meta::RESTMapping>> RESTMappings(const schema::GroupKind& gk,
                                                               const std::vector<std::string>& versions) const override {
    return inner_->RESTMappings(gk, versions);
  }
  meta::MapResult<schema::GroupVersionResource> ResourceFor(const schema::GroupVersionResource& r) const override {
    return inner_->ResourceFor(r);
  }
  meta::MapResult<std::string> ResourceSingularizer(const std::string& r) const override {
    return inner_->ResourceSingularizer(r);
  }
  meta::MapResult<std::vector<schema::GroupVersionResource>> ResourcesFor(
      const schema::GroupVersionResource& r) const override {
    return inner_->ResourcesFor(r);
  }
  std::string String() const override { return "scoped(" + inner_->String() + ")"; }

 private:
  std::shared_ptr<const meta::RESTMapper> inner_;
  Scope scope_;
};

TEST_F(InstallerTest, OnlyTheRootAndNamespaceScopesAreServed) {
  struct Case {
    std::string scope;
    std::string error;  // empty: served
    std::string list_path;
  };
  // The scope's name selects the shape of the paths: "root" gives /api/v1/pods with no scope
  // segment, and "namespace" gives a segment spelled in the scope's own words. Any other name, the
  // empty one included, is refused and quoted in the error.
  const std::vector<Case> cases = {
      {"root", "", "/api/v1/pods"},
      {"namespace", "", "/api/v1/galaxies/{galaxy}/pods"},
      {"galaxy", "unsupported restscope: galaxy", ""},
      {"", "unsupported restscope: ", ""},
  };
  // Kept aside because the loop replaces gv_.Mapper; wrapping the current one each time would
  // stack the wrappers.
  const auto real = gv_.Mapper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    gv_.Mapper = std::make_shared<ScopedMapper>(real, c.scope);
    Installed in = Install(gv_);
    std::set<std::string> routes;
    for (const auto& r : in.service->Routes()) routes.insert(r.method + " " + r.path);
    if (c.error.empty()) {
      EXPECT_TRUE(in.errors.empty());
      EXPECT_TRUE(routes.contains("GET " + c.list_path)) << ::testing::PrintToString(routes);
      continue;
    }
    // Both paths fail, the subresource by its parent's scope, and add no route.
    ASSERT_EQ(in.errors.size(), 2u);
    EXPECT_EQ(in.errors[0].Text(), "error in registering resource: pods, " + c.error);
    EXPECT_EQ(in.errors[1].Text(), "error in registering resource: pods/status, " + c.error);
    EXPECT_TRUE(in.resources.empty());
    EXPECT_TRUE(routes.empty()) << ::testing::PrintToString(routes);
  }
}

// A typer that files pods under the kinds a case gives, in that order, and
// asks the scheme for everything else.
class PodKinds final : public runtime::ObjectTyper {
 public:
  PodKinds(const runtime::ObjectTyper& scheme, std::vector<runtime::GroupVersionKind> pod)
      : scheme_(scheme), pod_(std::move(pod)) {}
  base::Result<runtime::ObjectKindsResult> ObjectKinds(const runtime::Object& obj) const override {
    // Anything but a pod, its list type included, goes to the scheme, so a case changes the kinds
    // of pods and nothing else.
    if (obj.As<pkg::api::Pod>() == nullptr) return scheme_.ObjectKinds(obj);
    // An empty list is returned as a success with no kinds, not as an error. The "no kind at all"
    // case depends on that difference.
    return runtime::ObjectKindsResult{
        runtime::KindList(std::make_shared<const std::vector<runtime::GroupVersionKind>>(pod_))};
  }
  bool Recognizes(const runtime::GroupVersionKind& gvk) const override { return scheme_.Recognizes(gvk); }

 private:
  const runtime::ObjectTyper& scheme_;
  std::vector<runtime::GroupVersionKind> pod_;
};

TEST_F(InstallerTest, KindOfAPathIsTheFirstOfTheServedGroup) {
  const runtime::GroupVersionKind data{"extensions", "v1beta1", "ThirdPartyResourceData"};
  const runtime::GroupVersionKind pod{"", "v1", "Pod"};
  const runtime::GroupVersionKind other{"apps", "v1beta1", "Pod"};
  // Compared as a prefix, since what follows "for " describes the object and is left out of the
  // check.
  constexpr char kNoKind[] = "error in registering resource: pods, unable to locate fully qualified kind for mapper "
                             "resource pods: unable to locate fully qualified kind for ";
  struct Case {
    std::string name;
    std::vector<runtime::GroupVersionKind> kinds;
    std::string kind;  // of the discovery entry; empty: the path fails
    bool kind_found;   // when it fails: a kind was found, the mapping refused it
  };
  // Served group is "". With {data, pod} the data kind is accepted first, but the scan goes on and
  // pod replaces it. With {pod, data} it ends at pod. With {data} the data kind stays and the
  // mapping then refuses it. With {other} the group is "apps", so no kind is found.
  const std::vector<Case> cases = {
      {"served group only", {pod}, "Pod", true},
      {"a later served-group kind wins over the data kind", {data, pod}, "Pod", true},
      {"the first served-group kind stops the scan", {pod, data}, "Pod", true},
      {"the data kind alone is taken for the served group", {data}, "", true},
      {"no kind of the served group", {other}, "", false},
      {"no kind at all", {}, "", false},
  };
  // Leaves one path, so each case gives exactly one entry or one error.
  gv_.Storage.erase("pods/status");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the copy that points to it and before the Installed value, so it is
    // destroyed after both.
    PodKinds typer(pkg::api::Scheme(), c.kinds);
    APIGroupVersion gv = gv_;
    gv.Typer = &typer;
    Installed in = Install(gv);
    if (!c.kind.empty()) {
      ASSERT_TRUE(in.errors.empty()) << in.errors[0].Text();
      ASSERT_EQ(in.resources.size(), 1u);
      EXPECT_EQ(in.resources[0].Kind, c.kind);
      continue;
    }
    ASSERT_EQ(in.errors.size(), 1u);
    EXPECT_TRUE(in.resources.empty());
    const bool no_kind = in.errors[0].Text().starts_with(kNoKind);
    // One comparison covers both kinds of failure: the prefix has to be there when no kind was
    // found, and must be missing when a kind was found but the mapping refused it.
    EXPECT_EQ(no_kind, !c.kind_found) << in.errors[0].Text();
  }
}

// Pods behind storages that offer only the capabilities their bases name.
struct PodsBase : virtual registry::rest::Storage {
  // Storage is a virtual base, so a class that combines several capabilities still has a single
  // Storage and this one New serves them all.
  runtime::ObjectPtr New() const override { return runtime::MakeObject(pkg::api::Pod{}); }
};
struct PodGetter : PodsBase, registry::rest::Getter {
  registry::rest::ObjectResult Get(const request::Context&, const std::string& name,
                                   const metav1::GetOptions&) const override {
    // Makes a pod of whatever name is asked for, so a get here never ends in "not found".
    pkg::api::Pod p;
    p.ObjectMeta.Name = name;
    return {runtime::MakeObject(std::move(p)), {}};
  }
};
struct ListGet final : PodGetter, registry::rest::Lister {
  runtime::ObjectPtr NewList() const override { return runtime::MakeObject(pkg::api::PodList{}); }
  registry::rest::ObjectResult List(const request::Context&, const registry::rest::metainternalversion::ListOptions*) const override {
    return {NewList(), {}};
  }
};
struct WatchGet final : PodGetter, registry::rest::Watcher {
  std::pair<registry::rest::WatchPtr, registry::rest::Error> Watch(
      const request::Context&, const registry::rest::metainternalversion::ListOptions*) const override {
    // Watching fails if it is tried. The test reads the routes and verbs, which follow from the
    // interface being implemented and not from a watch that works.
    return {nullptr, Error(base::Unavailable("no watch here"))};
  }
};
struct PlainDelete final : PodGetter, registry::rest::Deleter {
  registry::rest::ObjectResult Delete(const request::Context&, const std::string&) const override { return {}; }
};
struct Proxied final : PodGetter, registry::rest::Redirector {
  std::pair<registry::rest::Location, registry::rest::Error> ResourceLocation(const request::Context&,
                                                                              const std::string&) const override {
    return {};
  }
};
// A creater that cannot make one kind and asks the scheme for the others.
class RefusingCreater final : public runtime::ObjectCreater {
 public:
  RefusingCreater(const runtime::ObjectCreater& scheme, std::string kind) : scheme_(scheme), kind_(std::move(kind)) {}
  base::Result<runtime::ObjectPtr> New(const runtime::GroupVersionKind& gvk) const override {
    // The comparison looks at the kind alone, so the kind is refused in every group and version it
    // is asked for.
    if (gvk.Kind == kind_) return base::NotFound("cannot make " + kind_);
    return scheme_.New(gvk);
  }

 private:
  const runtime::ObjectCreater& scheme_;
  std::string kind_;
};

// The object a path serves and its list are made by the group's creater: a
// kind it cannot make fails the path before any route of it is added.
TEST_F(InstallerTest, AKindTheCreaterCannotMakeFailsThePath) {
  // The two paths serve the same kind, but PodGetter cannot list. A refused PodList can therefore
  // fail the first path and not the second.
  gv_.Storage = {{"pods", pods_}, {"pods/status", std::make_shared<PodGetter>()}};
  struct Case {
    std::string refused;
    std::vector<std::string> errors;    // in path order
    std::set<std::string> with_routes;  // the paths that got routes and an entry
  };
  // Refusing Pod fails both paths, as each needs its object. Refusing PodList fails pods alone.
  // Namespace is the control case: neither path asks for it, so the wrapped creater has to behave
  // just like the scheme.
  const std::vector<Case> cases = {
      {"Pod",
       {"error in registering resource: pods, cannot make Pod",
        "error in registering resource: pods/status, cannot make Pod"},
       {}},
      // Only the listable path has a list.
      {"PodList", {"error in registering resource: pods, cannot make PodList"}, {"pods/status"}},
      {"Namespace", {}, {"pods", "pods/status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    RefusingCreater creater(pkg::api::Scheme(), c.refused);
    gv_.Creater = &creater;
    Installed in = Install(gv_);
    std::vector<std::string> errors;
    for (const auto& e : in.errors) errors.push_back(e.Text());
    EXPECT_EQ(errors, c.errors);
    std::set<std::string> with_routes, listed;
    for (const auto& r : in.service->Routes()) {
      // Turns a route's path back into its storage path by its ending; the set then folds the many
      // routes of one storage into one name.
      with_routes.insert(r.path.ends_with("/status") ? "pods/status" : "pods");
    }
    for (const auto& r : in.resources) listed.insert(r.Name);
    EXPECT_EQ(with_routes, c.with_routes);
    // The same expectation is used for routes and for entries: a path gets both or neither, so
    // discovery never lists one that failed.
    EXPECT_EQ(listed, c.with_routes);
  }
}

// A pod's proxy: every method, the path's remainder as its options' path.
struct ProxyConnect final : PodsBase, registry::rest::Connecter {
  std::pair<http::Handler, registry::rest::Error> Connect(const request::Context&, const std::string&,
                                                          const runtime::ObjectPtr&,
                                                          std::shared_ptr<registry::rest::Responder>) const override {
    return {[](http::ServerRequest&, http::ResponseWriter& w) { (void)w.Send(http::Response{http::bh::status::ok, 11}); },
            {}};
  }
  std::vector<std::string> ConnectMethods() const override { return {"GET", "POST"}; }
  registry::rest::OptionsSpec NewConnectOptions() const override {
    // The path parameter gives each connect method a second route ending in {path:*}, and
    // path_name says which option member takes that remainder.
    return {.options = runtime::MakeObject(pkg::api::PodProxyOptions{}), .path_parameter = true, .path_name = "path"};
  }
};

TEST_F(InstallerTest, TheStoragesCapabilitiesDecideItsRoutesAndDiscoveryVerbs) {
  // Each path has a storage with a different set of interfaces, while the kind is Pod throughout.
  // Differences in routes and verbs can thus come from the capabilities alone.
  gv_.Storage = {{"readonly", std::make_shared<ListGet>()},     {"watchonly", std::make_shared<WatchGet>()},
                 {"plaindelete", std::make_shared<PlainDelete>()}, {"pods", std::make_shared<Proxied>()},
                 {"pods/status", pods_},                        {"pods/proxy", std::make_shared<ProxyConnect>()}};
  std::vector<std::string> proxied;
  gv_.ProxyHandler = [&proxied](http::ServerRequest& r, http::ResponseWriter& w) {
    proxied.push_back(std::string(r.msg.method_string()));
    (void)w.Send(http::Response{http::bh::status::ok, 11});
  };
  Installed in = Install(gv_);
  for (const auto& e : in.errors) ADD_FAILURE() << e.Text();

  // "METHOD path" -> the route.
  std::map<std::string, const webservice::Route*> routes;
  for (const auto& r : in.service->Routes()) routes[r.method + " " + r.path] = &r;
  auto has = [&](const std::string& key) { return routes.count(key) == 1; };
  // Collects the query parameters and leaves out path ones, so a set can be compared as a whole.
  // An unknown route makes at() throw, which fails the test.
  auto query = [&](const std::string& key) {
    std::set<std::string> out;
    for (const auto& p : routes.at(key)->params) {
      if (p.kind == webservice::Param::Kind::kQuery) out.insert(p.name);
    }
    return out;
  };
  const std::string ns = "/api/v1/namespaces/{namespace}/";

  // Listed and got, not watched.
  EXPECT_TRUE(has("GET " + ns + "readonly") && has("GET /api/v1/readonly") && has("GET " + ns + "readonly/{name}"));
  EXPECT_FALSE(has("GET /api/v1/watch/namespaces/{namespace}/readonly") || has("GET /api/v1/watch/readonly"));
  EXPECT_FALSE(has("GET /api/v1/watch/namespaces/{namespace}/readonly/{name}"));
  // Watched without a list: the object's watch only.
  EXPECT_TRUE(has("GET /api/v1/watch/namespaces/{namespace}/watchonly/{name}"));
  EXPECT_FALSE(has("GET /api/v1/watch/namespaces/{namespace}/watchonly") || has("GET " + ns + "watchonly"));
  // A plain delete takes no options; a graceful one does.
  const webservice::Route* plain = routes.at("DELETE " + ns + "plaindelete/{name}");
  EXPECT_EQ(plain->reads, nullptr);
  // The whole set is compared, not one name, so an option that slipped into a plain delete would
  // show.
  EXPECT_EQ(query("DELETE " + ns + "plaindelete/{name}"), std::set<std::string>{"pretty"});
  EXPECT_NE(routes.at("DELETE " + ns + "pods/{name}/status")->reads, nullptr);
  EXPECT_TRUE(query("DELETE " + ns + "pods/{name}/status").contains("gracePeriodSeconds"));

  // Seven proxy methods on each of the two proxy paths, each named for itself.
  const std::vector<std::string> methods = {"GET", "PUT", "POST", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  for (const std::string& m : methods) {
    SCOPED_TRACE(m);
    const std::string item = "/api/v1/proxy/namespaces/{namespace}/pods/{name}";
    ASSERT_TRUE(has(m + " " + item) && has(m + " " + item + "/{path:*}"));
    // The method keeps its capitals in a proxy operation, as in proxyGETNamespacedPod, whereas a
    // connect operation writes connectGetNamespacedPodProxy.
    EXPECT_EQ(routes.at(m + " " + item)->operation, "proxy" + m + "NamespacedPod");
    EXPECT_EQ(routes.at(m + " " + item + "/{path:*}")->operation, "proxy" + m + "NamespacedPodWithPath");
    EXPECT_EQ(routes.at(m + " " + item)->doc, "proxy " + m + " requests to Pod");
    EXPECT_EQ(routes.at(m + " " + item)->metadata.at("x-corvane-action"), "\"proxy\"");
  }
  // The connect options' fields are its query parameters on both its paths.
  for (const std::string& path : {ns + "pods/{name}/proxy", ns + "pods/{name}/proxy/{path:*}"}) {
    SCOPED_TRACE(path);
    // PodProxyOptions contributes the single name "path". On the second path it is a query
    // parameter as well as the matched remainder.
    EXPECT_EQ(query("GET " + path), std::set<std::string>{"path"});
    EXPECT_TRUE(has("POST " + path));
    EXPECT_FALSE(has("PUT " + path));
  }
  EXPECT_EQ(routes.at("GET " + ns + "pods/{name}/proxy/{path:*}")->operation, "connectGetNamespacedPodProxyWithPath");
  EXPECT_EQ(routes.at("POST " + ns + "pods/{name}/proxy")->doc, "connect POST requests to proxy of Pod");

  std::map<std::string, std::vector<std::string>> verbs;
  for (const auto& r : in.resources) {
    // The verbs have to be present even when there are none: pods/proxy has an empty list, not a
    // missing one.
    ASSERT_TRUE(r.Verbs) << r.Name;
    verbs[r.Name] = r.Verbs->Items;
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(verbs["readonly"], (V{"get", "list"}));
  EXPECT_EQ(verbs["watchonly"], (V{"get", "watch"}));
  EXPECT_EQ(verbs["plaindelete"], (V{"delete", "get"}));
  EXPECT_EQ(verbs["pods"], (V{"get", "proxy"}));
  EXPECT_EQ(verbs["pods/proxy"], V{});  // connecting is never listed

  // HEAD and OPTIONS reach the proxy handler as the rest do; other methods find no route.
  ASSERT_FALSE(gv_.InstallREST(container_));
  for (const std::string& m : {"HEAD", "OPTIONS", "PATCH"}) {
    // The trailing /x sends these requests to the {path:*} route and not to the item's own.
    EXPECT_EQ(Serve({.method = m, .target = "/api/v1/proxy/namespaces/default/pods/p/x"}).status, 200) << m;
  }
  EXPECT_EQ(proxied, (V{"HEAD", "OPTIONS", "PATCH"}));
  // The path is known but has no route for TRACE, so the container answers 405 by itself; the
  // unchanged count below shows that the handler was not called.
  EXPECT_EQ(Serve({.method = "TRACE", .target = "/api/v1/proxy/namespaces/default/pods/p/x"}).status, 405);
  EXPECT_EQ(proxied.size(), 3u);
}

TEST(SplitSubresourceTest, OneOrTwoSegments) {
  using P = std::pair<std::string, std::string>;
  // The "?" pair stands for a refusal, so an unexpected error shows up as an ordinary mismatch.
  EXPECT_EQ(SplitSubresource("pods").value_or(P{"?", "?"}), (P{"pods", ""}));
  EXPECT_EQ(SplitSubresource("pods/status").value_or(P{"?", "?"}), (P{"pods", "status"}));
  // In "a//b" the empty middle part counts as a segment, which makes three; empty parts are not
  // skipped.
  for (std::string_view bad : {"pods/a/b", "a//b"}) {
    // The installer puts "error in registering resource: ", the path and a comma in front of this
    // text when it reports a refused path.
    EXPECT_EQ(SplitSubresource(bad).status().message(),
              "api_installer allows only one or two segment paths (resource or resource/subresource)")
        << bad;
  }
}

TEST(ArticleTest, Nouns) {
  // The spacing goes on both sides of the article, so "Ox" with "_" gives "_an_". A plural-looking
  // noun gets it once and no article.
  EXPECT_EQ(ArticleForNoun("Pod", " "), " a ");
  EXPECT_EQ(ArticleForNoun("Event", " "), " an ");
  EXPECT_EQ(ArticleForNoun("Ingress", " "), " an ");
  // The plural check wins over the vowel: "Endpoints" gets no " an ". It goes by spelling, so the
  // singular "Status" is treated the same way, while the double s of "Ingress" does not count as a
  // plural.
  EXPECT_EQ(ArticleForNoun("Endpoints", " "), " ");
  EXPECT_EQ(ArticleForNoun("Status", " "), " ");
  EXPECT_EQ(ArticleForNoun("Ox", "_"), "_an_");
  for (char c : std::string("aeiouAEIOU")) EXPECT_TRUE(IsVowel(c)) << c;
  // The letter y is not a vowel in either case, and digits and spaces are simply answered with
  // false.
  for (char c : std::string("yYbZ1 ")) EXPECT_FALSE(IsVowel(c)) << c;
}

}  // namespace
}  // namespace unicorv::server::endpoints
