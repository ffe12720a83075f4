/*
 * Checks which names the controller grants a definition, which conditions it derives and when it
 * writes them. The table test fills the informer's index by hand and calls the calculation
 * directly, sending no request. The sync test runs Sync over an HTTP client that echoes request
 * bodies, so it can count the writes and then ask for a second decision while the index still
 * holds the old copy.
 */
#include "extensions-server/controller/status/naming_controller.h"

#include <gtest/gtest.h>

#include <functional>

#include "extensions-server/apis/apiextensions/helpers.h"
#include "client/rest/http_client.h"
#include "client/tools/cache/listwatch.h"
#include "machinery/util/framer/io.h"

namespace unicorv::extensions_server::controller::status {
namespace {

namespace cache = ::unicorv::client::tools::cache;

// Builds a definition whose other names derive from the kind: Def("widgets", "a.test", "Widget")
// is named "widgets.a.test" with singular "widget", no short names and list kind "WidgetList". The
// status stays empty, so it holds no names yet.
api::CustomResourceDefinition Def(const std::string& plural, const std::string& group, const std::string& kind) {
  api::CustomResourceDefinition crd;
  crd.ObjectMeta.Name = plural + "." + group;
  crd.ObjectMeta.ResourceVersion = "1";
  crd.Spec.Group = group;
  crd.Spec.Version = "v1";
  crd.Spec.Scope = api::kNamespaceScoped;
  std::string singular = kind;
  for (auto& ch : singular) ch = static_cast<char>(std::tolower(ch));
  crd.Spec.Names = {plural, singular, {}, kind, kind + "List"};
  return crd;
}

// Accepted as requested and established.
api::CustomResourceDefinition Accepted(api::CustomResourceDefinition crd) {
  // Names count as taken through the status, not the spec, so a definition without this copy would
  // not block others.
  crd.Status.AcceptedNames = crd.Spec.Names;
  api::SetCRDCondition(&crd, {api::kEstablished, api::kConditionTrue, {}, "InitialNamesAccepted", ""});
  return crd;
}

// An informer that is not run, with a controller on top. List and watch would both fail with
// Unavailable, so the index holds just what Cache puts there.
struct Fixture {
  std::shared_ptr<cache::SharedIndexInformer> informer = std::make_shared<cache::SharedIndexInformer>(
      std::make_shared<cache::ListWatch>(
          [](const auto&) { return std::pair{machinery::runtime::ObjectPtr(), cache::Error(base::Unavailable("none"))}; },
          [](const auto&) { return std::pair{std::shared_ptr<machinery::watch::Interface>(), cache::Error(base::Unavailable("none"))}; }),
      machinery::reflect::TypeOf<api::CustomResourceDefinition>(), base::clock::Duration(0),
      cache::Indexers{{cache::kNamespaceIndex, cache::MetaNamespaceIndexFunc}});
  // There is no REST client behind this CRDClient, so this controller is for calculations; the
  // sync test builds one that can write.
  NamingConditionController controller{informer, CRDLister(informer->GetIndexer(), {api::kGroupName, "customresourcedefinition"}),
                                       CRDClient(nullptr, "customresourcedefinitions", false, "")};
  void Cache(const api::CustomResourceDefinition& crd) {
    ASSERT_TRUE(informer->GetIndexer()->Add(cache::Item(machinery::runtime::MakeObject(crd))).ok());
  }
};

TEST(NamingConditionController, NamesAndConditions) {
  struct Case {
    const char* name;
    std::vector<api::CustomResourceDefinition> others;
    std::function<api::CustomResourceDefinition()> make;
    api::CustomResourceDefinitionNames want_names;
    std::string names_status, names_reason, names_message, established_status, established_reason;
  } cases[] = {
      {"all free", {}, [] { return Def("widgets", "a.test", "Widget"); },
       {"widgets", "widget", {}, "Widget", "WidgetList"}, "True", "NoConflicts", "no conflicts found", "True",
       "InitialNamesAccepted"},
      {"same kind: the free names only, the last conflict reported", {Accepted(Def("widgets", "a.test", "Widget"))},
       [] { return Def("gizmos", "a.test", "Widget"); }, {"gizmos", "", {}, "", ""}, "False", "ListKindConflict",
       "\"WidgetList\" is already in use", "False", "NotAccepted"},
      {"plural taken as a singular",
       {Accepted(Def("things", "a.test", "Widget"))},
       [] {
         auto d = Def("widget", "a.test", "Gadget");
         return d;
       },
       {"", "gadget", {}, "Gadget", "GadgetList"}, "False", "PluralConflict", "\"widget\" is already in use", "False",
       "NotAccepted"},
      {"two short names taken",
       [] {
         // The short names are set before Accepted, which copies the spec's names into the status;
         // added later, they would not count as taken.
         auto o = Def("things", "a.test", "Thing");
         o.Spec.Names.ShortNames = {"a", "b"};
         return std::vector<api::CustomResourceDefinition>{Accepted(o)};
       }(),
       [] {
         // "c" is free, yet no short name is expected as accepted: one taken entry holds back the
         // whole list. Both clashes appear in a single bracketed message.
         auto d = Def("widgets", "a.test", "Widget");
         d.Spec.Names.ShortNames = {"a", "b", "c"};
         return d;
       },
       {"widgets", "widget", {}, "Widget", "WidgetList"}, "False", "ShortNamesConflict",
       "[\"a\" is already in use, \"b\" is already in use]", "False", "NotAccepted"},
      {"a kind may be another's plural", {Accepted(Def("widgets", "a.test", "Thing"))},
       [] { return Def("things", "a.test", "Widgets"); }, {"things", "", {}, "Widgets", "WidgetsList"},
       "False", "SingularConflict", "\"widgets\" is already in use", "False", "NotAccepted"},
      {"other groups never conflict", {Accepted(Def("widgets", "b.test", "Widget"))},
       [] { return Def("widgets", "a.test", "Widget"); }, {"widgets", "widget", {}, "Widget", "WidgetList"}, "True",
       "NoConflicts", "no conflicts found", "True", "InitialNamesAccepted"},
      {"established stays established", {Accepted(Def("things", "a.test", "Thing"))},
       [] {
         // The spec now asks for the singular "thing", which the other definition holds. The
         // accepted singular stays "widget", and Established stays True although NamesAccepted is
         // False.
         auto d = Accepted(Def("widgets", "a.test", "Widget"));
         d.Spec.Names.Singular = "thing";
         return d;
       },
       {"widgets", "widget", {}, "Widget", "WidgetList"}, "False", "SingularConflict", "\"thing\" is already in use",
       "True", "InitialNamesAccepted"},
  };
  for (const auto& c : cases) {
    // A fresh index per case, since several cases use "widgets" in "a.test" and would otherwise
    // collide with each other.
    Fixture f;
    for (const auto& o : c.others) f.Cache(o);
    auto crd = c.make();
    // The definition is indexed too, so its own accepted names are in the group: in the last case
    // "widgets" must not count as a conflict with itself.
    f.Cache(crd);
    auto [names, accepted, established] = f.controller.CalculateNamesAndConditions(crd);
    EXPECT_EQ(names, c.want_names) << c.name;
    EXPECT_EQ(accepted.Status, c.names_status) << c.name;
    EXPECT_EQ(accepted.Reason, c.names_reason) << c.name;
    EXPECT_EQ(accepted.Message, c.names_message) << c.name;
    EXPECT_TRUE(accepted.LastTransitionTime.IsZero()) << c.name;
    EXPECT_EQ(established.Status, c.established_status) << c.name;
    EXPECT_EQ(established.Reason, c.established_reason) << c.name;
  }
}

// Answers every request with its own body, one resource version on, and
// records each as "METHOD path".
class EchoServer final : public ::unicorv::client::rest::HTTPClient {
 public:
  base::Result<::unicorv::client::rest::HTTPResponse> Do(const ::unicorv::client::rest::HTTPRequest& req) override {
    // The search for the slash starts two characters past the start of "//", so scheme and host
    // are dropped and the recorded path begins at "/apis".
    calls.push_back(req.method + " " + req.url.substr(req.url.find('/', req.url.find("//") + 2)));
    std::string body = req.body ? *req.body : "";
    // The closing quote is part of the pattern, so "1" matches but "12" does not. The answer then
    // carries version 2 while the indexed copy still has 1.
    const std::string from = "\"resourceVersion\":\"1\"";
    if (auto at = body.find(from); at != std::string::npos) body.replace(at, from.size(), "\"resourceVersion\":\"2\"");
    ::unicorv::client::rest::HTTPResponse res;
    res.status = 200;
    res.header.Set("Content-Type", "application/json");
    // The length must be read before the body is moved into the reader on the next line.
    res.content_length = static_cast<int64_t>(body.size());
    res.body = std::make_unique<machinery::util::framer::StringReader>(std::move(body));
    return res;
  }
  std::vector<std::string> calls;
};

// A definition whose names and conditions already hold is not written; one
// that needs them gets one status write, and the next decision for its
// group sees the names it took before the informer delivers them.
TEST(NamingConditionController, SyncWritesOnlyWhatChangedAndSeesItsOwnWrites) {
  auto server = std::make_shared<EchoServer>();
  ::unicorv::client::rest::Config config;
  config.Host = "http://crds.test";
  config.Transport = server;
  auto client = client::clientset::internalclientset::typed::apiextensions::internalversion::ApiextensionsClient::NewForConfig(config);
  ASSERT_TRUE(client.ok()) << client.status().ToString();
  Fixture f;
  NamingConditionController controller{f.informer,
                                       CRDLister(f.informer->GetIndexer(), {api::kGroupName, "customresourcedefinition"}),
                                       (*client)->CustomResourceDefinitions()};

  auto settled = Accepted(Def("widgets", "a.test", "Widget"));
  api::SetCRDCondition(&settled, {api::kNamesAccepted, api::kConditionTrue, {}, "NoConflicts", "no conflicts found"});
  // Accepted left this message empty, so the condition is set again with its full text; the
  // definition must already hold what the controller would compute.
  api::SetCRDCondition(&settled, {api::kEstablished, api::kConditionTrue, {}, "InitialNamesAccepted",
                                  "the initial names have been accepted"});
  f.Cache(settled);
  ASSERT_FALSE(controller.Sync(settled.ObjectMeta.Name));
  // The streamed front() is evaluated only when the check fails, and then the list is not empty.
  EXPECT_TRUE(server->calls.empty()) << server->calls.front();

  auto fresh = Def("gadgets", "b.test", "Gadget");
  f.Cache(fresh);
  ASSERT_FALSE(controller.Sync(fresh.ObjectMeta.Name));
  ASSERT_EQ(server->calls.size(), 1u);
  EXPECT_EQ(server->calls[0], "PUT /apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions/gadgets.b.test/status");

  // The informer still holds the definition without accepted names: only
  // the remembered write tells that "gadget" is taken.
  auto rival = Def("things", "b.test", "Thing");
  // "gadget" is the singular that Def gave the definition just synced; the plural "things" and the
  // kinds remain free.
  rival.Spec.Names.Singular = "gadget";
  auto [names, accepted, established] = controller.CalculateNamesAndConditions(rival);
  EXPECT_EQ(accepted.Reason, "SingularConflict");
  EXPECT_EQ(accepted.Message, "\"gadget\" is already in use");
}

}  // namespace
}  // namespace unicorv::extensions_server::controller::status
