/*
 * Tests how audit events are made, filled, written as text, counted and handed on. Req and PodsIn
 * build the request and the attributes from which NewEventFromRequest makes an event. The object
 * tests then log bodies into such events at different levels, and the last tests cover the error
 * counter and the fan-out to several backends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/metrics/metrics.h"
#include "base/testing/log_capture.h"
#include "machinery/apis/meta/v1/types.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "server/audit/format.h"
#include "server/audit/metrics.h"
#include "server/audit/request.h"
#include "server/audit/union.h"

namespace unicorv::server::audit {
namespace {

namespace auditinternal = apis::audit;
namespace metav1 = machinery::apis::meta::v1;
namespace runtime = machinery::runtime;
using authorization::authorizer::AttributesRecord;

// Builds a GET over HTTP/1.1 (the 11) from a fixed peer address. Headers go in with insert, which
// keeps an earlier one of the same name; the two Impersonate-Group headers of one test depend on
// that.
base::http::ServerRequest Req(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  base::http::Request msg(base::http::bh::verb::get, target, 11);
  for (auto& [k, v] : headers) msg.insert(k, v);
  auto r = base::http::MakeServerRequest(std::move(msg), {.remote_addr = "10.0.0.7:51234"});
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// Attributes of alice creating pods. The verb differs from the GET that Req sends, so a test can
// tell which of the two an event records.
AttributesRecord PodsIn(std::string group, std::string version, std::string ns) {
  AttributesRecord a;
  a.User = authentication::user::MakeInfo("alice", "uid-1", std::vector<std::string>{"devs", "system:authenticated"},
                                          authentication::user::ExtraMap{{"scopes", {"a", "b"}}});
  a.Verb = "create";
  a.Namespace = std::move(ns);
  a.APIGroup = std::move(group);
  a.APIVersion = std::move(version);
  a.Resource = "pods";
  a.ResourceRequest = true;
  return a;
}

TEST(EventStringTest, EmptyAndFullEvents) {
  auditinternal::Event e;
  e.Timestamp = metav1::Time::Unix(1500000000, 0, metav1::Zone::kUTC);
  e.AuditID = "id";
  e.Stage = "RequestReceived";
  e.Verb = "get";
  e.RequestURI = "/version";
  // Absent values have marks of their own: no impersonated user reads as <self>, its unknown
  // groups as <lookup>, and a response not yet there as <deferred>.
  EXPECT_EQ(EventString(e),
            R"(2017-07-14T02:40:00Z AUDIT: id="id" stage="RequestReceived" ip="<unknown>" method="get" )"
            R"(user="<none>" groups="<none>" as="<self>" asgroups="<lookup>" namespace="<none>" uri="/version" )"
            R"(response="<deferred>")");

  // A user without a name shows no groups either.
  e.User.Groups = {"g"};
  EXPECT_NE(EventString(e).find(R"(user="<none>" groups="<none>")"), std::string::npos);

  // 120000000 nanoseconds are 0.12 seconds. Trailing zeros are dropped, and a whole second, as
  // above, shows no fraction at all.
  e.Timestamp = metav1::Time::Unix(1500000000, 120000000, metav1::Zone::kUTC);
  e.User = {.Username = "alice", .Groups = {"devs", "ops"}};
  // No groups are given for bob, so asgroups stays <lookup> although the name is known.
  e.ImpersonatedUser = auditinternal::UserInfo{.Username = "bob"};
  e.SourceIPs = {"10.0.0.7", "10.0.0.8"};
  e.ObjectRef = auditinternal::ObjectReference{.Namespace = "team"};
  e.ResponseStatus = metav1::Status{};
  e.ResponseStatus->Code = 404;
  // The groups are quoted one by one, joined by a comma and then escaped inside the outer quotes.
  // Of the two source addresses only the first is shown, and the namespace is taken from the
  // object reference.
  EXPECT_EQ(EventString(e),
            R"(2017-07-14T02:40:00.12Z AUDIT: id="id" stage="RequestReceived" ip="10.0.0.7" method="get" )"
            R"(user="alice" groups="\"devs\",\"ops\"" as="bob" asgroups="<lookup>" namespace="team" uri="/version" )"
            R"(response="404")");
}

TEST(EventTest, FromRequest) {
  auto a = PodsIn("", "v1", "team");
  auto ev = NewEventFromRequest(Req("/api/v1/namespaces/team/pods?watch=1",
                                    {{"Impersonate-User", "bob"},
                                     {"Impersonate-Group", "g1"},
                                     {"Impersonate-Group", "g2"},
                                     {"impersonate-extra-scopes", "view"},
                                     {"Impersonate-Extra-", "bare"},
                                     {"X-Forwarded-For", "1.2.3.4, 5.6.7.8"},
                                     {"Authorization", "Bearer secret-token"}}),
                                "Metadata", a);
  EXPECT_EQ(ev->Level, "Metadata");
  // Taken from the attributes, not from the GET of the request.
  EXPECT_EQ(ev->Verb, "create");
  EXPECT_EQ(ev->RequestURI, "/api/v1/namespaces/team/pods?watch=1");
  EXPECT_EQ(ev->SourceIPs, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(ev->User.Username, "alice");
  EXPECT_EQ(ev->User.Extra.at("scopes"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(ev->ImpersonatedUser);
  EXPECT_EQ(ev->ImpersonatedUser->Username, "bob");
  EXPECT_EQ(ev->ImpersonatedUser->Groups, (std::vector<std::string>{"g1", "g2"}));
  // The key is the part of the header name after the prefix, in canonical case:
  // impersonate-extra-scopes gives "Scopes", while the user's own extra above keeps its lower-case
  // "scopes".
  EXPECT_EQ(ev->ImpersonatedUser->Extra.at("Scopes"), std::vector<std::string>{"view"});
  // The impersonation filter acts on a bare prefix as the extra key "": so is it recorded.
  EXPECT_EQ(ev->ImpersonatedUser->Extra.at(""), std::vector<std::string>{"bare"});
  ASSERT_TRUE(ev->ObjectRef);
  // Group and version are joined by a slash even when the group is empty, so the core group's v1
  // becomes "/v1".
  EXPECT_EQ(ev->ObjectRef->APIVersion, "/v1");
  EXPECT_EQ(ev->ObjectRef->Namespace, "team");
  EXPECT_TRUE(ev->Stage.empty());
  // The form of a random UUID (version 4): the third group starts with the version digit 4, and
  // the fourth with 8, 9, a or b, which carry the variant bits.
  EXPECT_TRUE(std::regex_match(ev->AuditID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ev->AuditID;
  // The credentials of the request appear nowhere in the event.
  EXPECT_EQ(EventString(*ev).find("secret-token"), std::string::npos);

  auto again = NewEventFromRequest(Req("/api"), "Metadata", a);
  EXPECT_NE(again->AuditID, ev->AuditID);
  EXPECT_EQ(again->SourceIPs, std::vector<std::string>{"10.0.0.7"});
  EXPECT_FALSE(again->ImpersonatedUser);

  auto given = NewEventFromRequest(Req("/apis/apps/v1beta1", {{"audit-id", "given-id"}}), "Metadata",
                                   PodsIn("apps", "v1beta1", ""));
  // An ID sent by the client is kept as it is, with no need to look like a UUID, and the header is
  // found in lower case too.
  EXPECT_EQ(given->AuditID, "given-id");
  EXPECT_EQ(given->ObjectRef->APIVersion, "apps/v1beta1");
  // A target in absolute form records its path and query only.
  auto absolute = NewEventFromRequest(Req("http://example.com:8080/api/v1/pods?watch=1"), "Metadata", a);
  EXPECT_EQ(absolute->RequestURI, "/api/v1/pods?watch=1");
  // An empty ID would tie unrelated requests together: a fresh one instead.
  auto blank = NewEventFromRequest(Req("/api", {{"Audit-ID", ""}}), "Metadata", a);
  // 36 is the length of a UUID as text, 32 hex digits and 4 dashes.
  EXPECT_EQ(blank->AuditID.size(), 36u) << blank->AuditID;
  EXPECT_NE(blank->AuditID, ev->AuditID);

  AttributesRecord path;
  path.Path = "/healthz";
  path.Verb = "get";
  auto nonres = NewEventFromRequest(Req("/healthz"), "Metadata", path);
  // These attributes name a path and no resource, so the event has no object reference; having no
  // user leaves the name empty.
  EXPECT_FALSE(nonres->ObjectRef);
  EXPECT_TRUE(nonres->User.Username.empty());
}

// Supplies events about pods in the namespace team, and a pod to log into them whose name, UID and
// resource version can be looked for afterwards. InstallDefault runs before each test of the
// fixture, so it is called more than once in a process that runs them all.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { pkg::api::install::InstallDefault(); }
  const runtime::serializer::CodecFactory& codecs() { return pkg::api::Codecs(); }
  std::shared_ptr<auditinternal::Event> Event(std::string level) {
    return NewEventFromRequest(Req("/api/v1/namespaces/team/pods"), level, PodsIn("", "v1", "team"));
  }
  runtime::Object Pod() {
    pkg::api::Pod p;
    p.ObjectMeta.Name = "web";
    p.ObjectMeta.Namespace = "team";
    p.ObjectMeta.UID = "pod-uid";
    p.ObjectMeta.ResourceVersion = "7";
    return runtime::Object::From(p);
  }
};

TEST_F(ObjectsTest, RequestObjectByLevel) {
  auto obj = Pod();
  auto meta = Event("Metadata");
  LogRequestObject(meta.get(), obj, {"", "v1", "pods"}, "", codecs());
  // Posted to the collection: the name and ids come from the object; the
  // version stays the one the event was made with.
  EXPECT_EQ(meta->ObjectRef->Name, "web");
  EXPECT_EQ(meta->ObjectRef->UID, "pod-uid");
  EXPECT_EQ(meta->ObjectRef->ResourceVersion, "7");
  EXPECT_EQ(meta->ObjectRef->APIVersion, "/v1");
  // At this level the reference is completed from the object, but the body is left out.
  EXPECT_FALSE(meta->RequestObject);

  auto req = Event("Request");
  LogRequestObject(req.get(), obj, {"", "v1", "pods"}, "", codecs());
  ASSERT_TRUE(req->RequestObject);
  EXPECT_EQ(req->RequestObject->ContentType, "application/json");
  // Looks for one fragment only, so the test does not depend on the rest of the pod's JSON.
  EXPECT_NE(req->RequestObject->Raw.data.find(R"("name":"web")"), std::string::npos) << req->RequestObject->Raw.data;
  LogResponseObject(req.get(), obj, {"", "v1"}, codecs());
  // The Request level covers the request's body alone; a response body is kept at RequestResponse,
  // as the next test shows.
  EXPECT_FALSE(req->ResponseObject);

  LogRequestObject(nullptr, obj, {"", "v1", "pods"}, "", codecs());  // no event: nothing to do
}

TEST_F(ObjectsTest, ResponseStatusAndSecrets) {
  auto ev = Event("RequestResponse");
  metav1::Status st;
  st.Status_ = "Failure";
  st.Reason = "NotFound";
  st.Message = "pods \"web\" not found";
  st.Code = 404;
  // A logged Status fills ResponseStatus and, at this level, is kept as the response body as well.
  LogResponseObject(ev.get(), runtime::Object::From(st), {"", "v1"}, codecs());
  ASSERT_TRUE(ev->ResponseStatus);
  EXPECT_EQ(ev->ResponseStatus->Reason, "NotFound");
  ASSERT_TRUE(ev->ResponseObject);

  // Secrets and token reviews never leave their bodies in an event.
  pkg::api::Secret secret;
  secret.ObjectMeta.Name = "db";
  secret.Data["password"] = machinery::reflect::Bytes(std::string("hunter2"));
  auto obj = runtime::Object::From(secret);
  auto sev = Event("RequestResponse");
  // LogResponseObject is passed a group and version but no resource, so the event's own reference
  // has to say secrets; PodsIn had set it to pods.
  sev->ObjectRef->Resource = "secrets";
  LogRequestObject(sev.get(), obj, {"", "v1", "secrets"}, "", codecs());
  LogResponseObject(sev.get(), obj, {"", "v1"}, codecs());
  EXPECT_FALSE(sev->RequestObject);
  EXPECT_FALSE(sev->ResponseObject);
  // Withholding the body does not keep the object's name out of the reference.
  EXPECT_EQ(sev->ObjectRef->Name, "db");
}

TEST(MetricsTest, PluginErrorsCountEveryEvent) {
  RegisterMetrics();
  // Reads the counter from the registry's text form; a plugin that has no line there yet counts as
  // 0. The name goes into the pattern unescaped, so it must not contain characters special to
  // regular expressions.
  auto value = [](const std::string& plugin) {
    std::string text = base::metrics::DefaultRegistry().TextExposition();
    std::smatch m;
    std::regex re("apiserver_audit_error_total\\{plugin=\"" + plugin + "\"\\} ([0-9.]+)");
    return std::regex_search(text, m, re) ? std::stod(m[1]) : 0.0;
  };
  // The registry is shared by the whole process, so the test checks the growth of the counter and
  // not its absolute value.
  double before = value("test-plugin");
  auditinternal::Event a, b, c;
  const auditinternal::Event* events[] = {&a, &b, &c};
  base::testing::LogCapture log;
  HandlePluginError("test-plugin", base::Unavailable("down"), events);
  EXPECT_EQ(value("test-plugin") - before, 3.0);
  // One error entry: the header, then every impacted event's line.
  const std::string header = "Error in audit plugin 'test-plugin' affecting 3 audit events: down\nImpacted events:\n";
  std::vector<std::string> lines = log.Lines();
  // Found by its header, since other entries may have been captured too.
  auto entry = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(header); });
  ASSERT_NE(entry, lines.end());
  std::string rest = entry->substr(header.size());
  // The three events are all default ones and so have the same text, which is why one line is
  // expected three times. Only that length is compared, whatever may follow.
  const std::string line = EventString(a) + "\n";
  EXPECT_EQ(rest.substr(0, 3 * line.size()), line + line + line);
}

TEST(UnionTest, FansOutAndAggregatesRun) {
  // A backend that counts the events it receives and returns a preset status from Run.
  struct Counting : Backend {
    explicit Counting(base::Status run) : run(std::move(run)) {}
    void ProcessEvents(std::span<const auditinternal::Event* const> events) override { seen += events.size(); }
    base::Status Run(std::stop_token) override { return run; }
    size_t seen = 0;
    base::Status run;
  };
  auto a = std::make_shared<Counting>(base::OkStatus());
  // A union of one is that backend itself, not a wrapper around it.
  EXPECT_EQ(Union({a}).get(), a.get());

  auto b = std::make_shared<Counting>(base::OkStatus());
  auto both = Union({a, b});
  auditinternal::Event e1, e2;
  const auditinternal::Event* events[] = {&e1, &e2};
  // Each backend gets the whole batch: both see two events, and the batch is not divided between
  // them.
  both->ProcessEvents(events);
  EXPECT_EQ(a->seen, 2u);
  EXPECT_EQ(b->seen, 2u);
  EXPECT_TRUE(both->Run({}).ok());

  auto failing = std::make_shared<Counting>(base::Internal("no file"));
  auto st = Union({a, failing})->Run({});
  // With a single failure the message comes through unchanged; the backend that succeeded adds
  // nothing to it.
  EXPECT_EQ(st.message(), "no file");
}

}  // namespace
}  // namespace unicorv::server::audit
