// The master's defaults, the client CA config map's data and its writes,
// the master endpoints reconciler, the bootstrap controller's master service
// and the tunneler's node addresses against a fake API server: what each
// writes for each stored state, and that a failed read writes nothing.
#include "pkg/master/master.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "pkg/api/install/install.h"

namespace unicorv::pkg::master {
namespace {

namespace bh = boost::beast::http;
namespace groupkind = ::unicorv::pkg::registry::groupkind;

TEST(DefaultServiceIPRange, SizesAndAddresses) {
  struct Case {
    std::string range;  // "" for none
    bool ok;
    std::string range_out, ip;
  } cases[] = {
      {"", true, "10.0.0.0/24", "10.0.0.1"},
      {"192.168.8.0/29", true, "192.168.8.0/29", "192.168.8.1"},
      {"192.168.8.0/30", false, "", ""},
      {"fd00::/120", true, "fd00::/120", "fd00::1"},
      {"fd00::/64", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::optional<net::IPNet> in;
    if (!c.range.empty()) in = net::ParseCIDR(c.range)->net;
    auto r = DefaultServiceIPRange(in);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.status().message());
    // A refused range leaves no pair to look into, so the row ends here.
    if (!c.ok) continue;
    EXPECT_EQ(r->first.String(), c.range_out);
    EXPECT_EQ(r->second, c.ip);
  }
}

// The service address is told at verbosity 4, and only from it on.
TEST(DefaultServiceIPRange, TellsTheServiceAddressAtVerbosity4) {
  const std::string line = "Setting service IP to \"10.0.0.1\" (read-write).";
  for (int v : {3, 4}) {
    // Both objects live for one turn of the loop, so a line captured at one level cannot be found
    // at the other.
    base::testing::ScopedVerbosity verbosity(v);
    base::testing::LogCapture log;
    ASSERT_TRUE(DefaultServiceIPRange(net::ParseCIDR("10.0.0.0/24")->net).ok());
    // One comparison covers both directions: at 3 the line must be absent, at 4 it must be there.
    EXPECT_EQ(log.Has(line), v == 4) << v;
  }
}

// Only what is unset is defaulted; the Swagger UI needs UI support too, and
// a service range too small for a service address is refused.
TEST(Complete, DefaultsOnlyWhatIsUnset) {
  // Swagger UI starts switched on in each config, so a false afterwards can only come from
  // Complete.
  auto fresh = [] {
    Config c;
    c.GenericConfig = std::make_shared<gs::Config>();
    c.GenericConfig->EnableSwaggerUI = true;
    return c;
  };
  Config unset = fresh();
  unset.EnableUISupport = false;
  // Complete changes its argument in place and returns just a status, so the defaults are read
  // back from the same object.
  ASSERT_TRUE(Complete(unset).ok());
  EXPECT_EQ(unset.ServiceIPRange->String(), "10.0.0.0/24");
  EXPECT_EQ(unset.APIServerServiceIP, "10.0.0.1");
  // The text form names both ends inclusively: 30000-32767 is a base of 30000 with 2768 ports.
  EXPECT_EQ(unset.ServiceNodePortRange.String(), "30000-32767");
  EXPECT_EQ(unset.EndpointInterval, std::chrono::seconds(10));
  EXPECT_FALSE(unset.GenericConfig->EnableSwaggerUI);
  EXPECT_TRUE(unset.GenericConfig->EnableMetrics);

  Config set = fresh();
  set.ServiceIPRange = net::ParseCIDR("192.168.8.0/29")->net;
  // The address is deliberately not the first of the range. Had Complete derived it again, it
  // would read 192.168.8.1.
  set.APIServerServiceIP = "192.168.8.5";
  // The pair is base and size, not first and last port: 31000 with 100 ports ends at 31000 + 100 -
  // 1 = 31099.
  set.ServiceNodePortRange = {31000, 100};
  set.EndpointInterval = std::chrono::seconds(3);
  ASSERT_TRUE(Complete(set).ok());
  EXPECT_EQ(set.ServiceIPRange->String(), "192.168.8.0/29");
  EXPECT_EQ(set.APIServerServiceIP, "192.168.8.5");
  EXPECT_EQ(set.ServiceNodePortRange.String(), "31000-31099");
  EXPECT_EQ(set.EndpointInterval, std::chrono::seconds(3));
  // EnableUISupport is left at its default here, unlike in the first config, and the Swagger
  // setting survives.
  EXPECT_TRUE(set.GenericConfig->EnableSwaggerUI);

  Config small = fresh();
  // Four addresses are fewer than the eight needed. The message puts the range check's own text
  // behind the prefix that Complete adds.
  small.ServiceIPRange = net::ParseCIDR("192.168.8.0/30")->net;
  auto st = Complete(small);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "Error determining service IP ranges: The service cluster IP range must be at least 8 IP addresses");
}

// A hook the generic server refuses fails the assembly under the hook's
// name, whatever the refusal.
TEST(AddPostStartHook, ARefusalNamesTheHook) {
  // The aliasing constructor with an empty owner gives a shared_ptr that points at the codecs
  // without owning them. Nothing deletes the object when the config goes, so it has to outlive the
  // server.
  gs::Config c = gs::NewConfig({std::shared_ptr<void>(), &pkg::api::Codecs()});
  c.LoopbackClientConfig = std::make_shared<::unicorv::client::rest::Config>();
  auto server = gs::New(std::move(c).Complete(), "corv-apiserver", gs::EmptyDelegate());
  ASSERT_TRUE(server.ok()) << server.status().message();
  auto& s = **server;
  auto hook = [](const gs::PostStartHookContext&) { return base::OkStatus(); };
  ASSERT_TRUE(AddPostStartHook(s, "ca-registration", hook).ok());
  // Hook names are unique within a server. The same function under the same name is still refused,
  // and the refusal comes back wrapped in the hook's name.
  EXPECT_EQ(AddPostStartHook(s, "ca-registration", hook).message(),
            "Error registering PostStartHook \"ca-registration\": unable to add \"ca-registration\" because it is "
            "already registered");
  std::stop_source stop;
  // Running the hooks closes registration for good. The next call uses a name not seen before, so
  // its refusal cannot be the one for duplicates.
  s.RunPostStartHooks(stop.get_token());
  EXPECT_EQ(AddPostStartHook(s, "rbac/bootstrap-roles", hook).message(),
            "Error registering PostStartHook \"rbac/bootstrap-roles\": unable to add \"rbac/bootstrap-roles\" "
            "because PostStartHooks have already been called");
  stop.request_stop();
}

// Whether a provider contributes a hook is asked of the provider itself.
class Provider : public groupkind::RESTStorageProvider {
 public:
  std::string GroupName() const override { return "example"; }
  // An attempt to build storage would surface as this error, yet the plain Provider below is
  // expected to come through AddProviderPostStartHook with ok.
  base::Result<std::pair<groupkind::GroupStorage, bool>> NewRESTStorage(
      const groupkind::ResourceConfig&, std::shared_ptr<const server::registry::generic::RESTOptionsGetter>) const override {
    return base::Unimplemented("not built here");
  }
};
// Both interfaces sit on one object, so the same call can take it or the plain Provider and tell
// them apart by whether the hook interface is there. The stored result can hold a usable hook, a
// null function or an error, which lets one class play all three cases.
class HookProvider final : public Provider, public gs::PostStartHookProvider {
 public:
  explicit HookProvider(base::Result<std::pair<std::string, gs::PostStartHookFunc>> hook) : hook_(std::move(hook)) {}
  base::Result<std::pair<std::string, gs::PostStartHookFunc>> PostStartHook() const override { return hook_; }

 private:
  base::Result<std::pair<std::string, gs::PostStartHookFunc>> hook_;
};

TEST(AddProviderPostStartHook, RegistersTheHookOfAProviderThatOffersOne) {
  gs::Config c = gs::NewConfig({std::shared_ptr<void>(), &pkg::api::Codecs()});
  c.LoopbackClientConfig = std::make_shared<::unicorv::client::rest::Config>();
  auto server = gs::New(std::move(c).Complete(), "corv-apiserver", gs::EmptyDelegate());
  ASSERT_TRUE(server.ok()) << server.status().message();
  auto& s = **server;
  auto ok = [](const gs::PostStartHookContext&) { return base::OkStatus(); };
  using Hook = std::pair<std::string, gs::PostStartHookFunc>;

  // A provider without the hook interface is no error; there is simply nothing to register.
  EXPECT_TRUE(AddProviderPostStartHook(s, Provider()).ok());
  EXPECT_TRUE(AddProviderPostStartHook(s, HookProvider(Hook{"example/hook", ok})).ok());
  EXPECT_TRUE(s.IsHookRegistered("example/hook"));
  // A null function means that the provider has no hook to give. The call succeeds, but the name
  // must not end up registered.
  EXPECT_TRUE(AddProviderPostStartHook(s, HookProvider(Hook{"example/none", nullptr})).ok());
  EXPECT_FALSE(s.IsHookRegistered("example/none"));
  // An error from the provider itself gets the "building" prefix, while a refusal by the server,
  // as in the next check, gets the "registering" one with the hook's name.
  EXPECT_EQ(AddProviderPostStartHook(s, HookProvider(base::Unavailable("no storage"))).message(),
            "Error building PostStartHook: no storage");
  EXPECT_EQ(AddProviderPostStartHook(s, HookProvider(Hook{"example/hook", ok})).message(),
            "Error registering PostStartHook \"example/hook\": unable to add \"example/hook\" because it is already "
            "registered");
}

TEST(DefaultAPIResourceConfigSource, ServesTheDefaultGroupsOnly) {
  auto c = DefaultAPIResourceConfigSource();
  // The empty group name is the core group.
  EXPECT_TRUE(c->AnyResourcesForVersionEnabled({"", "v1"}));
  EXPECT_TRUE(c->AnyResourcesForVersionEnabled({"rbac.authorization.cvz.internal", "v1alpha1"}));
  EXPECT_FALSE(c->AnyResourcesForGroupEnabled("admissionregistration.cvz.internal"));
  // Versions are switched separately, so a group can have one version off whatever its other
  // versions are.
  EXPECT_FALSE(c->AnyResourcesForVersionEnabled({"batch", "v2alpha1"}));
  // Inside extensions/v1beta1 the choice goes down to single resources: deployments are served
  // while horizontalpodautoscalers are not.
  EXPECT_TRUE(c->ResourceEnabled({"extensions", "v1beta1", "deployments"}));
  EXPECT_TRUE(c->ResourceEnabled({"extensions", "v1beta1", "thirdpartyresources"}));
  EXPECT_FALSE(c->ResourceEnabled({"extensions", "v1beta1", "horizontalpodautoscalers"}));
}

TEST(ClientCARegistrationHook, DataKeysFollowTheCAs) {
  // Just the client CA is set, so none of the requestheader keys may appear, not even with empty
  // values.
  ClientCARegistrationHook only_client{.ClientCA = "CA"};
  EXPECT_EQ(only_client.Data(), (std::map<std::string, std::string>{{"client-ca-file", "CA"}}));

  // With the request header CA set, all five requestheader keys are written, including those for
  // lists that were left unset. Values are JSON text: an unset list becomes "null" and a list set
  // to empty becomes "[]", so a reader can tell the two apart.
  ClientCARegistrationHook only_header;
  only_header.RequestHeaderCA = "RH";
  only_header.RequestHeaderUsernameHeaders = std::vector<std::string>{"X-Remote-User"};
  only_header.RequestHeaderGroupHeaders = std::vector<std::string>{};
  EXPECT_EQ(only_header.Data(), (std::map<std::string, std::string>{
                                    {"requestheader-allowed-names", "null"},
                                    {"requestheader-client-ca-file", "RH"},
                                    {"requestheader-extra-headers-prefix", "null"},
                                    {"requestheader-group-headers", "[]"},
                                    {"requestheader-username-headers", "[\"X-Remote-User\"]"},
                                }));
  // With neither CA there is no data at all.
  EXPECT_TRUE(ClientCARegistrationHook{}.Data().empty());
}

// An API server that answers each GET with `get_status` and `get_body`,
// each write with its own body (201 for a POST), unless an answer was set
// for the request's method and path; it records every write.
class FakeAPIServer {
 public:
  // The handler captures this and runs for each request the server takes. It looks first for an
  // answer set for the exact method and path, and falls back to the general GET answer or to an
  // echo of the written body.
  FakeAPIServer()
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          base::http::Response res;
          res.version(11);
          res.set(bh::field::content_type, "application/json");
          // The lock is held until the handler returns, so requests are answered one at a time and
          // the order in writes_ is the order of arrival.
          base::MutexLock l(mu_);
          const std::string method(r.msg.method_string());
          // The write is recorded before an answer is chosen, so a refused write counts too. An
          // entry reads "METHOD /path body", which lets tests check the method, path and body in
          // one string.
          if (r.msg.method() != bh::verb::get) writes_.push_back(method + " " + r.path + " " + r.msg.body());
          if (auto a = answers_.find(method + " " + r.path); a != answers_.end()) {
            res.result(a->second.first);
            res.body() = a->second.second;
          } else if (r.msg.method() == bh::verb::get) {
            res.result(get_status_);
            res.body() = get_body_;
          } else {
            // Echoing the body hands the client its own object back, as if it had been stored.
            // Nothing is really kept, so a later GET does not see it.
            res.result(r.msg.method() == bh::verb::post ? 201 : 200);
            res.body() = r.msg.body();
          }
          (void)w.Send(std::move(res));
        }) {}

  void SetGet(int status, std::string body) {
    base::MutexLock l(mu_);
    get_status_ = status;
    get_body_ = std::move(body);
  }
  // The answer to "METHOD /path".
  void Answer(const std::string& request, int status, std::string body) {
    base::MutexLock l(mu_);
    answers_[request] = {status, std::move(body)};
  }
  // The list is returned as a copy made under the lock, so a test can go through it while the
  // server still runs.
  std::vector<std::string> Writes() {
    base::MutexLock l(mu_);
    return writes_;
  }
  std::shared_ptr<::unicorv::client::rest::Config> Config() {
    auto c = std::make_shared<::unicorv::client::rest::Config>();
    c->Host = server_.Url("");
    return c;
  }
  std::shared_ptr<CoreClient> Client() { return *CoreClient::NewForConfig(*Config()); }

 private:
  base::Mutex mu_;
  // A fake with nothing set answers each GET with 404 and an empty body, so objects look missing
  // until a test says otherwise. The namespace loop and service sync cases lean on this.
  int get_status_ GUARDED_BY(mu_) = 404;
  std::string get_body_ GUARDED_BY(mu_);
  std::map<std::string, std::pair<int, std::string>> answers_ GUARDED_BY(mu_);
  std::vector<std::string> writes_ GUARDED_BY(mu_);
  // Declared last, so the mutex and the answers exist before the server can call the handler, and
  // the server is destroyed before they are.
  base::http::testing::TestServer server_;
};

// Builds the failure body that goes with an HTTP error, for instance reason AlreadyExists with
// code 409. The reason is pasted in without escaping, so it must be a plain word.
std::string StatusJSON(int code, const std::string& reason) {
  return R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":")" + reason + R"(","code":)" +
         std::to_string(code) + "}";
}

// One attempt of the hook: the namespace made (or found), then the config map
// created, or replaced whole with labels kept; a failed step writes no further.
TEST(ClientCARegistrationHook, WritesTheNamespaceThenTheConfigMap) {
  // Called first in each test that talks to the fake server, so any of them can run alone. It
  // therefore has to bear being called repeatedly in one process.
  pkg::api::install::InstallDefault();
  const std::string ns_post = "POST /api/v1/namespaces";
  const std::string cm_path = "/api/v1/namespaces/corv-system/configmaps";
  const std::string cm_get = "GET " + cm_path + "/extension-apiserver-authentication";
  // The label must survive the update, while the old CA and the requestheader key must not. The
  // hook below sets only ClientCA, so a merge of old and new data would leave GONE behind.
  const std::string existing =
      R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"extension-apiserver-authentication",)"
      R"("namespace":"corv-system","resourceVersion":"7","labels":{"kept":"yes"}},)"
      R"("data":{"client-ca-file":"OLD","requestheader-client-ca-file":"GONE"}})";
  const ClientCARegistrationHook hook{.ClientCA = "CA"};
  struct Case {
    std::string name;
    int ns_status;
    int cm_status;
    std::string cm_body;
    bool ok;
    std::vector<std::string> writes;  // prefixes, in order
    std::vector<std::string> in_last, not_in_last;
  } cases[] = {
      {"fresh", 201, 404, StatusJSON(404, "NotFound"), true, {ns_post, "POST " + cm_path},
       {R"("data":{"client-ca-file":"CA"})", R"("name":"extension-apiserver-authentication")"}, {}},
      {"namespace already there, map replaced", 409, 200, existing, true,
       {ns_post, "PUT " + cm_path + "/extension-apiserver-authentication"},
       {R"("data":{"client-ca-file":"CA"})", R"("kept":"yes")", R"("resourceVersion":"7")"}, {"GONE", "OLD"}},
      {"namespace refused", 500, 404, StatusJSON(404, "NotFound"), false, {ns_post}, {}, {}},
      {"map unreadable", 201, 500, StatusJSON(500, "InternalError"), false, {ns_post}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the writes of earlier cases out of the count.
    FakeAPIServer fake;
    // The reason has to fit the code: 409 comes with AlreadyExists, which the hook takes as
    // success, and 500 with InternalError, which ends the attempt.
    const std::string ns_answer =
        c.ns_status == 201 ? R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"corv-system"}})"
                           : StatusJSON(c.ns_status, c.ns_status == 409 ? "AlreadyExists" : "InternalError");
    fake.Answer(ns_post, c.ns_status, ns_answer);
    // Only the read of the config map gets a fixed answer. Its POST or PUT has none, so it falls
    // through to the echo and succeeds.
    fake.Answer(cm_get, c.cm_status, c.cm_body);
    auto err = hook.TryToWriteClientCAs(*fake.Client());
    // An Error converts to true when it holds a failure, so !err means success.
    EXPECT_EQ(!err, c.ok) << err.Text();
    auto writes = fake.Writes();
    // The loop below indexes both lists together and writes.back() needs an entry, so a wrong
    // count must end the test here. Each row expects at least the namespace POST.
    ASSERT_EQ(writes.size(), c.writes.size()) << ::testing::PrintToString(writes);
    // rfind from position 0 is a prefix test. The added space ends the path: without it "POST
    // /api/v1/namespaces" would also match the POST to the config maps below that path.
    for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].rfind(c.writes[i] + " ", 0), 0u) << writes[i];
    const std::string& last = writes.back();
    for (const auto& t : c.in_last) EXPECT_NE(last.find(t), std::string::npos) << t << " in " << last;
    for (const auto& t : c.not_in_last) EXPECT_EQ(last.find(t), std::string::npos) << t << " in " << last;
  }
}

// A failed attempt reaches the error handlers and polling goes on; a stop
// ends it, and the hook fails naming the config map.
TEST(ClientCARegistrationHook, FailedAttemptsAreReportedUntilTheStop) {
  pkg::api::install::InstallDefault();
  FakeAPIServer fake;
  // The namespace POST comes first in an attempt, so refusing it makes each attempt fail after a
  // single write.
  fake.Answer("POST /api/v1/namespaces", 500, StatusJSON(500, "InternalError"));
  std::stop_source stop;
  std::vector<std::string> handled;
  // The handler list is global, and the handler put in below refers to the local stop and handled.
  // This object is declared after them, so it is destroyed first and puts the old list back while
  // they still exist, even when an ASSERT leaves the test early.
  struct Restore {
    std::vector<machinery::util::runtime::ErrorHandler> saved = machinery::util::runtime::ErrorHandlers();
    ~Restore() { machinery::util::runtime::ErrorHandlers() = saved; }
  } restore;
  // The first report stops the server, so the next attempt ends the poll.
  machinery::util::runtime::ErrorHandlers() = {
      [&](const base::Status& st, const machinery::util::runtime::SourceLocation&) {
        handled.push_back(st.message());
        stop.request_stop();
      }};
  const ClientCARegistrationHook hook{.ClientCA = "CA"};
  // The call returns only once polling is over, so the reports and the writes can be counted right
  // after it.
  base::Status st = hook.PostStartHook({fake.Config(), stop.get_token()});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.message().starts_with("unable to initialize client CA configmap: ")) << st.message();
  ASSERT_EQ(handled.size(), 1u) << ::testing::PrintToString(handled);
  EXPECT_EQ(fake.Writes().size(), 1u) << "one attempt, stopped before the config map";
}

// Wraps a subsets array, passed as raw JSON, in the stored object that the reconciler reads.
std::string EndpointsJSON(const std::string& subsets) {
  return R"({"kind":"Endpoints","apiVersion":"v1","metadata":{"name":"corvane","namespace":"default",)"
         R"("resourceVersion":"5"},"subsets":)" + subsets + "}";
}

TEST(MasterCountEndpointReconciler, WritesOnlyWhatTheStoredStateNeeds) {
  pkg::api::install::InstallDefault();
  const std::vector<api::EndpointPort> ports{{"https", 8443, "TCP"}};
  const std::string own = R"([{"addresses":[{"ip":"10.1.1.1"}],"ports":[{"name":"https","port":8443,"protocol":"TCP"}]}])";
  struct Case {
    std::string name;
    int get_status;
    std::string get_body;
    std::string write_prefix;  // "" for no write
    std::vector<std::string> in_write, not_in_write;
    // The start also shows which kind of reset took place: "&{" where the single subset stays and
    // its addresses change, "&Endpoints{" where two subsets are replaced by one.
    std::string warning;  // start of the reset warning; "" for none
    int masters = 1;
  } cases[] = {
      {"missing: created", 404,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404})",
       "POST /api/v1/namespaces/default/endpoints", {"10.1.1.1", "8443"}, {}},
      {"correct: untouched", 200, EndpointsJSON(own), "", {}, {}},
      {"stale address with one master: own only", 200,
       EndpointsJSON(R"([{"addresses":[{"ip":"10.9.9.9"}],"ports":[{"name":"https","port":8443,"protocol":"TCP"}]}])"),
       "PUT /api/v1/namespaces/default/endpoints/corvane", {"10.1.1.1"}, {"10.9.9.9"},
       "Resetting endpoints for master service \"corvane\" to &{"},
      // Trimmed from after the own address, wrapping round: the own is kept
      // even when it sorts last.
      {"stale addresses sorting before the own with one master: own only", 200,
       EndpointsJSON(R"([{"addresses":[{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}],"ports":[{"name":"https","port":8443,"protocol":"TCP"}]}])"),
       "PUT /api/v1/namespaces/default/endpoints/corvane", {"10.1.1.1"}, {"10.0.0.1", "10.0.0.2"},
       "Resetting endpoints for master service \"corvane\" to &{"},
      // The other master's address is kept whole, not remade from its IP.
      {"another master's address with two masters: kept with its node", 200,
       EndpointsJSON(R"([{"addresses":[{"ip":"10.0.0.5","nodeName":"n2"}],"ports":[{"name":"https","port":8443,"protocol":"TCP"}]}])"),
       "PUT /api/v1/namespaces/default/endpoints/corvane", {"10.1.1.1", R"({"ip":"10.0.0.5","nodeName":"n2"})"}, {},
       "Resetting endpoints for master service \"corvane\" to &{", 2},
      {"two subsets: one", 200,
       EndpointsJSON(R"([{"addresses":[{"ip":"10.1.1.1"}]},{"addresses":[{"ip":"10.2.2.2"}]}])"),
       "PUT /api/v1/namespaces/default/endpoints/corvane", {"10.1.1.1", "8443"}, {"10.2.2.2"},
       "Resetting endpoints for master service \"corvane\" to &Endpoints{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPIServer fake;
    fake.SetGet(c.get_status, c.get_body);
    MasterCountEndpointReconciler r(c.masters, fake.Client());
    base::testing::LogCapture log;
    auto err = r.ReconcileEndpoints("corvane", "10.1.1.1", ports, true);
    EXPECT_FALSE(err) << err.Text();
    // The warning shows what is written.
    std::vector<std::string> resets;
    // Other log lines are allowed; only the reset warnings are counted.
    for (const auto& l : log.Lines()) {
      if (l.starts_with("Resetting endpoints")) resets.push_back(l);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(resets.empty()) << ::testing::PrintToString(resets);
    } else {
      ASSERT_EQ(resets.size(), 1u) << ::testing::PrintToString(resets);
      EXPECT_TRUE(resets[0].starts_with(c.warning)) << resets[0];
      // The own address is not stored in any row that warns, save the one with two subsets, so
      // finding it here shows that the new state was logged and not the old.
      EXPECT_NE(resets[0].find("10.1.1.1"), std::string::npos) << resets[0];
    }
    auto writes = fake.Writes();
    if (c.write_prefix.empty()) {
      EXPECT_TRUE(writes.empty());
      // With no write expected there is no writes[0] for the checks below.
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].rfind(c.write_prefix, 0), 0u) << writes[0];
    for (const auto& s : c.in_write) EXPECT_NE(writes[0].find(s), std::string::npos) << s;
    for (const auto& s : c.not_in_write) EXPECT_EQ(writes[0].find(s), std::string::npos) << s;
  }
}

// Only a 404 may be taken as "no endpoints yet". If a 500 were treated alike, a short outage would
// make this master write a list with just its own address and drop those of the other masters.
TEST(MasterCountEndpointReconciler, FailedReadIsAnErrorAndWritesNothing) {
  pkg::api::install::InstallDefault();
  FakeAPIServer fake;
  fake.SetGet(500, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"InternalError","code":500})");
  MasterCountEndpointReconciler r(1, fake.Client());
  auto err = r.ReconcileEndpoints("corvane", "10.1.1.1", {{"https", 8443, "TCP"}}, true);
  EXPECT_TRUE(err);
  EXPECT_TRUE(fake.Writes().empty());
}

// The tunneler's addresses: each node's external address in list order; a
// node without one, or a failed list, fails the whole call.
TEST(NodeExternalAddresses, EveryNodeOrNothing) {
  pkg::api::install::InstallDefault();
  // The addresses come in as raw JSON, so a row can give a node several of them in a chosen order.
  auto node = [](const std::string& name, const std::string& addresses) {
    return R"({"metadata":{"name":")" + name + R"("},"status":{"addresses":)" + addresses + "}}";
  };
  // The internal address comes first, so the external one has to be picked by its type and not by
  // its position. The first row also lists b before a, which would show any sorting by name.
  const std::string ext_b = node("b", R"([{"type":"InternalIP","address":"10.0.0.2"},{"type":"ExternalIP","address":"203.0.113.2"}])");
  const std::string ext_a = node("a", R"([{"type":"ExternalIP","address":"203.0.113.1"}])");
  const std::string internal_only = node("c", R"([{"type":"InternalIP","address":"10.0.0.3"}])");
  auto list = [](const std::vector<std::string>& items) {
    std::string out = R"({"kind":"NodeList","apiVersion":"v1","metadata":{},"items":[)";
    // The comma goes before each item but the first, so an empty list gives a valid "items":[].
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::vector<std::string> want;
  } cases[] = {
      {"in list order", 200, list({ext_b, ext_a}), true, {"203.0.113.2", "203.0.113.1"}},
      {"no nodes", 200, list({}), true, {}},
      {"a node without an external address", 200, list({ext_a, internal_only}), false, {}},
      {"list refused", 500, StatusJSON(500, "InternalError"), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPIServer fake;
    fake.Answer("GET /api/v1/nodes", c.status, c.body);
    auto got = NodeExternalAddresses(fake.Client())();
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.status().message());
    // No nodes is a success with an empty list, distinct from a failed call.
    if (c.ok) EXPECT_EQ(*got, c.want);
  }
}

// The master service as the bootstrap controller writes it: created whole
// when missing; an existing one with other ports or type is reset only when
// asked to reconcile (at start), never by the periodic sync.
TEST(BootstrapController, MasterServiceCreatedAndResetOnlyWhenReconciling) {
  pkg::api::install::InstallDefault();
  // Reports success and sends nothing, so the writes counted below come from the service step
  // alone.
  struct NoEndpoints final : EndpointReconciler {
    Error ReconcileEndpoints(const std::string&, const std::string&, const std::vector<api::EndpointPort>&,
                             bool) override {
      return {};
    }
  };
  const std::string svc_get = "GET /api/v1/namespaces/default/services/corvane";
  // Differs from the wanted service in type (ClusterIP, not NodePort) and in target port (6443,
  // not 8443). Its resourceVersion 3 has to come back in the PUT, which ties the update to the
  // version that was read.
  const std::string stale =
      R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"corvane","namespace":"default",)"
      R"("resourceVersion":"3"},"spec":{"type":"ClusterIP","clusterIP":"10.0.0.1",)"
      R"("ports":[{"name":"https","protocol":"TCP","port":443,"targetPort":6443}]}})";
  struct Case {
    std::string name;
    int svc_status;
    std::string svc_body;
    bool reconcile;
    std::string write;  // prefix of the one service write; "" for none
    std::vector<std::string> in_write;
  } cases[] = {
      {"missing: created", 404, StatusJSON(404, "NotFound"), false, "POST /api/v1/namespaces/default/services",
       {R"("type":"NodePort")", R"("nodePort":30443)", R"("sessionAffinity":"ClientIP")", R"("clusterIP":"10.0.0.1")",
        R"("targetPort":8443)", R"("provider":"corvane")", R"("component":"apiserver")"}},
      {"other ports, reconciling: reset", 200, stale, true, "PUT /api/v1/namespaces/default/services/corvane",
       {R"("type":"NodePort")", R"("targetPort":8443)", R"("resourceVersion":"3")"}},
      {"other ports, periodic sync: left", 200, stale, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPIServer fake;
    // The default namespace must be found. Left to the fake's 404, it would be created first, and
    // that POST would spoil the count of one write.
    fake.Answer("GET /api/v1/namespaces/default", 200,
                R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"default"}})");
    fake.Answer(svc_get, c.svc_status, c.svc_body);
    ControllerConfig cc;
    cc.Client = fake.Client();
    cc.Reconciler = std::make_shared<NoEndpoints>();
    cc.ServiceIP = "10.0.0.1";
    // This port shows up as the service's targetPort, and the node port set next as nodePort 30443
    // together with the type NodePort.
    cc.PublicServicePort = 8443;
    cc.CorvaneServiceNodePort = 30443;
    Controller ctl(std::move(cc));
    base::testing::LogCapture log;
    auto err = ctl.UpdateCorvaneService(c.reconcile);
    EXPECT_FALSE(err) << err.Text();
    // A reset is told with the service as written.
    const auto lines = log.Lines();
    // The stored service has no 30443 anywhere, so a line with that number must show the new one.
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Resetting master service \"corvane\" to &Service{") && l.find("30443") != std::string::npos;
    });
    // The warning belongs to a reset alone: creating a missing service is silent, and so is
    // leaving a differing one as it is.
    EXPECT_EQ(warned, c.write.starts_with("PUT ")) << ::testing::PrintToString(lines);
    auto writes = fake.Writes();
    if (c.write.empty()) {
      EXPECT_TRUE(writes.empty()) << ::testing::PrintToString(writes);
      continue;
    }
    ASSERT_EQ(writes.size(), 1u) << ::testing::PrintToString(writes);
    EXPECT_EQ(writes[0].rfind(c.write + " ", 0), 0u) << writes[0];
    for (const auto& t : c.in_write) EXPECT_NE(writes[0].find(t), std::string::npos) << t << " in " << writes[0];
  }
}

// A range record kept in memory; `range` is what a first read finds.
class MemoryRange final : public pkg::registry::core::rangeallocation::RangeRegistry {
 public:
  // With no argument the record has an empty range, which stands for one that was never filled in.
  explicit MemoryRange(std::string range = "") { rec_.Range = std::move(range); }
  // Hands out a copy, so a caller's changes reach the record only through CreateOrUpdate.
  std::pair<api::RangeAllocation, Error> Get() override {
    base::MutexLock l(mu_);
    return {rec_, {}};
  }
  // Replaces the whole record without comparing versions, so the last writer wins.
  Error CreateOrUpdate(const api::RangeAllocation& r) override {
    base::MutexLock l(mu_);
    rec_ = r;
    return {};
  }

 private:
  base::Mutex mu_;
  api::RangeAllocation rec_ GUARDED_BY(mu_);
};

// A first repair pass that fails stops the start before the master service
// is written, and the start is not marked done: the next call repairs again.
TEST(BootstrapController, AFailedFirstRepairFailsTheStartAndWritesNothing) {
  pkg::api::install::InstallDefault();
  auto network = machinery::util::net::ParseCIDR("10.0.0.0/24");
  auto ports = machinery::util::net::ParsePortRange("30000-32767");
  // Both values are dereferenced for each case below, so the test cannot go on without them.
  ASSERT_TRUE(network.ok() && ports.ok());
  using Lister = pkg::registry::core::service::ipallocator::controller::ServiceLister;
  // An empty list without an error lets the IP check pass, which the second row needs to get as
  // far as the node-port check. The other lister fails outright and so stops the start at the
  // first check.
  const Lister none = [] { return std::pair<std::vector<api::Service>, Error>{}; };
  const Lister unlisted = [] {
    return std::pair<std::vector<api::Service>, Error>{{}, Error(base::Unavailable("no services"))};
  };
  struct Case {
    std::string name;
    Lister services;
    std::string stored_ports;  // the node-port record's range as stored
    std::string want;
  } cases[] = {
      {"services unlisted", unlisted, "", "Unable to perform initial IP allocation check: "},
      {"node-port record unreadable", none, "not-a-range", "Unable to perform initial service nodePort check: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPIServer fake;
    // Everything reads as missing, so a start that got past the repairs would have a service to
    // create. That gives the check for no writes at the end its meaning.
    fake.SetGet(404, StatusJSON(404, "NotFound"));
    ControllerConfig cc;
    cc.Client = fake.Client();
    cc.Services = c.services;
    cc.ServiceClusterIPRange = network->net;
    // Each case gets new registries, so nothing a repair pass stored in one case is found by the
    // next.
    cc.ServiceClusterIPRegistry = std::make_shared<MemoryRange>();
    cc.ServiceNodePortRange = *ports;
    cc.ServiceNodePortRegistry = std::make_shared<MemoryRange>(c.stored_ports);
    Controller ctl(std::move(cc));
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A default stop_token can never have a stop requested, so the error has to come from the
      // repair pass and not from a shutdown.
      base::Status st = ctl.Start(std::stop_token());
      EXPECT_TRUE(std::string(st.message()).starts_with(c.want)) << attempt << ": " << st.message();
    }
    EXPECT_TRUE(fake.Writes().empty()) << ::testing::PrintToString(fake.Writes());
  }
}

// The two periodic steps: a system namespace is made when it cannot be read,
// one that exists already counts as made, and each failure goes to the
// error handlers (the next namespace still tried); a failed service sync
// the same way.
TEST(BootstrapController, LoopStepsReportEachFailureAndGoOn) {
  pkg::api::install::InstallDefault();
  const std::string ns_post = "POST /api/v1/namespaces";
  // One body answers for both namespaces; the name in it plays no part in what is checked.
  const std::string present = R"({"kind":"Namespace","apiVersion":"v1","metadata":{"name":"x"}})";
  struct Case {
    std::string name;
    // Requests not listed get the fake's defaults. In the last row both reads are therefore 404,
    // both creates are refused with 500, and two writes with two reports follow. In the second row
    // only corv-system fails to read, so there is a single POST.
    std::vector<std::pair<std::string, std::pair<int, std::string>>> answers;
    std::vector<std::string> writes;   // prefixes, in order
    std::vector<std::string> reported;  // prefixes, in order
  } cases[] = {
      {"both there", {{"GET /api/v1/namespaces/corv-system", {200, present}},
                      {"GET /api/v1/namespaces/corv-public", {200, present}}},
       {}, {}},
      {"unreadable, then found on create", {{"GET /api/v1/namespaces/corv-system", {500, StatusJSON(500, "InternalError")}},
                                            {"GET /api/v1/namespaces/corv-public", {200, present}},
                                            {ns_post, {409, StatusJSON(409, "AlreadyExists")}}},
       {ns_post}, {}},
      {"create refused: each told, the next still tried", {{ns_post, {500, StatusJSON(500, "InternalError")}}},
       {ns_post, ns_post},
       {"unable to create required corvane system namespace corv-system: ",
        "unable to create required corvane system namespace corv-public: "}},
  };
  std::vector<std::string> handled;
  // The handlers as found, put back however the test ends.
  struct Restore {
    std::vector<machinery::util::runtime::ErrorHandler> saved = machinery::util::runtime::ErrorHandlers();
    ~Restore() { machinery::util::runtime::ErrorHandlers() = saved; }
  } restore;
  machinery::util::runtime::ErrorHandlers() = {[&](const base::Status& st, const machinery::util::runtime::SourceLocation&) {
    handled.push_back(st.message());
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler keeps adding to the same vector for all cases, so it is emptied before each.
    handled.clear();
    FakeAPIServer fake;
    for (const auto& [request, answer] : c.answers) fake.Answer(request, answer.first, answer.second);
    ControllerConfig cc;
    cc.Client = fake.Client();
    Controller ctl(std::move(cc));
    // The step returns nothing; what it did shows only in the server's writes and in the reports
    // to the handlers. It is called directly, without Start, so no repair pass comes before it.
    ctl.RunCorvaneNamespaces();
    auto writes = fake.Writes();
    ASSERT_EQ(writes.size(), c.writes.size()) << ::testing::PrintToString(writes);
    for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].rfind(c.writes[i] + " ", 0), 0u) << writes[i];
    ASSERT_EQ(handled.size(), c.reported.size()) << ::testing::PrintToString(handled);
    for (size_t i = 0; i < handled.size(); ++i) EXPECT_TRUE(handled[i].starts_with(c.reported[i])) << handled[i];
  }
  {
    SCOPED_TRACE("service sync");
    handled.clear();
    FakeAPIServer fake;
    // The default namespace is not set, so its read gives 404 and the create that follows is
    // refused, which fails the sync.
    fake.Answer(ns_post, 500, StatusJSON(500, "InternalError"));
    // Neither a reconciler nor a service address is set here, so the sync has to end at the
    // refused namespace, before it needs them.
    ControllerConfig cc;
    cc.Client = fake.Client();
    Controller ctl(std::move(cc));
    ctl.RunCorvaneService();
    ASSERT_EQ(handled.size(), 1u) << ::testing::PrintToString(handled);
    EXPECT_TRUE(handled[0].starts_with("unable to sync corvane service: ")) << handled[0];
  }
}

}  // namespace
}  // namespace unicorv::pkg::master
