/*
 * Tests the untyped client over real HTTP requests to a fake server, along with its parameter
 * encoders and the client pool. The fake notes each request before answering it, so a test makes
 * one call, checks the decoded result, and then compares the last noted method, target and body
 * with what the call should have sent. Pool tests compare client pointers to tell a shared client
 * from a new one, and count resolver runs to tell how many constructions were attempted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "client/dynamic/client.h"
#include "client/dynamic/codec.h"
#include "client/dynamic/pool.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::client::dynamic {
namespace {

namespace apierrors = machinery::api::errors;
namespace bh = base::http::bh;
namespace us = machinery::apis::meta::v1::unstructured;
namespace meta = machinery::api::meta;
using base::http::testing::TestServer;

// One request as the server received it. The target keeps its query string, so tests can check the
// path and the encoded options together.
struct Seen {
  std::string method, target, body, content_type;
};

// Serves as the single object, the list item and the object of both watch events, so the name "a"
// and resource version "3" expected in several tests come from here.
constexpr char kThing[] = R"({"apiVersion":"g/v1","kind":"Thing","metadata":{"name":"a","namespace":"ns","resourceVersion":"3"},"spec":{"size":2}})";
// A complete failure status: the client is expected to turn its reason into a not-found error and
// its message into the error text.
constexpr char kNotFound[] = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"things \"b\" not found","reason":"NotFound","details":{"name":"b","kind":"things"},"code":404})";

// A fake "things" resource of group g/v1: answers each request by method and
// path and notes what it was sent.
struct FakeThings {
  // The request is recorded before the response is sent. Once a client call has returned with an
  // answer, its request is therefore already the last element of seen.
  FakeThings()
      : server([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          Seen s{std::string(r.msg.method_string()), std::string(r.msg.target()), r.msg.body(),
                 std::string(r.msg[bh::field::content_type])};
          {
            // The lock covers only the append, so building and sending the answer never blocks a
            // test that is reading seen.
            base::MutexLock l(mu);
            seen.push_back(s);
          }
          auto [code, body] = Answer(s);
          base::http::Response res{static_cast<bh::status>(code), 11};
          res.set(bh::field::content_type, "application/json");
          res.body() = body;
          (void)w.Send(std::move(res));
        }) {}

  // The order of the checks matters: watch requests and the special names are matched before the
  // method is looked at, and the last line catches whatever is left, such as a GET or PATCH of
  // "a".
  std::pair<int, std::string> Answer(const Seen& s) {
    // Without a query, find returns npos and substr keeps the whole target. With one,
    // "/apis/g/v1/things/a?resourceVersion=3" becomes "/apis/g/v1/things/a".
    std::string path = s.target.substr(0, s.target.find('?'));
    bool collection = path.ends_with("/things");
    // Has to come before the collection check, since a watch is also a GET on ".../things" and
    // would otherwise be answered with a list. The two events are newline-separated JSON
    // documents, and the stream ends with the response.
    if (s.target.find("watch=true") != std::string::npos) {
      return {200, std::string(R"({"type":"ADDED","object":)") + kThing + "}\n" +
                       R"({"type":"DELETED","object":)" + kThing + "}\n"};
    }
    if (path.ends_with("/things/b")) return {404, kNotFound};
    // The lowercase kind checks that a status is recognised whatever its letter case.
    if (path.ends_with("/things/ok")) {
      return {200, R"({"kind":"status","apiVersion":"v1","status":"Success","code":200})"};
    }
    // Pairs HTTP 200 with a failure status, so the client can learn of the conflict only from the
    // body.
    if (path.ends_with("/things/refused")) {
      return {200, R"({"kind":"STATUS","apiVersion":"v1","status":"Failure","message":"m","reason":"Conflict","code":409})"};
    }
    // Limited to GET, so that a DELETE on the collection falls through to the status answer below.
    if (s.method == "GET" && collection) {
      return {200, std::string(R"({"apiVersion":"g/v1","kind":"ThingList","metadata":{"resourceVersion":"9"},"items":[)") +
                       kThing + "]}"};
    }
    if (s.method == "DELETE") return {200, R"({"kind":"Status","apiVersion":"v1","status":"Success"})"};
    // Echoes the request body, so the object a test gets back from Create or Update is the one it
    // sent.
    if (s.method == "POST" || s.method == "PUT") return {s.method == "POST" ? 201 : 200, s.body};
    return {200, kThing};
  }

  // Always names group version g/v1; tests that need another one, or none, change the returned
  // copy.
  rest::Config Config(std::string api_path = "/apis") {
    rest::Config c;
    c.Host = server.Url("");
    c.APIPath = std::move(api_path);
    c.GroupVersion = machinery::runtime::GroupVersion("g", "v1");
    return c;
  }
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<Seen> Seen_() {
    base::MutexLock l(mu);
    return seen;
  }
  // Needs at least one recorded request, because back() on an empty vector is undefined.
  Seen Last() {
    base::MutexLock l(mu);
    return seen.back();
  }

  base::Mutex mu;
  std::vector<Seen> seen;
  // Declared last so that it is built after mu and seen, which its handler uses, and destroyed
  // before them.
  TestServer server;
};

const metav1::APIResource kThings{.Name = "things", .Namespaced = true, .Kind = "Thing"};

// Runs each verb except watch once against the fake and checks the request line, plus the body and
// content type where they matter.
TEST(ResourceClient, VerbsPathsAndBodies) {
  FakeThings f;
  auto c = *NewClient(f.Config());
  auto things = c->Resource(kThings, "ns");

  auto [list, list_err] = things.List({.LabelSelector = "app=web", .ResourceVersion = "5"});
  ASSERT_FALSE(list_err) << list_err.Text();
  // List returns a type-erased object, so the concrete list type has to be confirmed before its
  // items are read.
  const auto* l = list->As<us::UnstructuredList>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->Items.size(), 1u);
  EXPECT_EQ(l->Items[0].GetName(), "a");
  EXPECT_EQ(l->GetResourceVersion(), "9");
  // The selector's "=" is escaped as %3D, and options left unset do not appear in the query.
  EXPECT_EQ(f.Last().target, "/apis/g/v1/namespaces/ns/things?labelSelector=app%3Dweb&resourceVersion=5");

  auto [got, get_err] = things.Get("a", {.ResourceVersion = "3"});
  ASSERT_FALSE(get_err) << get_err.Text();
  EXPECT_EQ(got.GetResourceVersion(), "3");
  EXPECT_EQ(f.Last().target, "/apis/g/v1/namespaces/ns/things/a?resourceVersion=3");

  us::Unstructured obj;
  obj.SetAPIVersion("g/v1");
  obj.SetKind("Thing");
  obj.SetName("new");
  auto [created, create_err] = things.Create(obj);
  ASSERT_FALSE(create_err) << create_err.Text();
  EXPECT_EQ(created.GetName(), "new");
  Seen post = f.Last();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/apis/g/v1/namespaces/ns/things");
  EXPECT_EQ(post.content_type, "application/json");
  // Compares the raw bytes, which pins the key order and the newline that the encoder writes after
  // the object.
  EXPECT_EQ(post.body, R"({"apiVersion":"g/v1","kind":"Thing","metadata":{"name":"new"}})" "\n");

  auto [updated, update_err] = things.Update(obj);
  ASSERT_FALSE(update_err) << update_err.Text();
  EXPECT_EQ(f.Last().method, "PUT");
  // The trailing "new" comes from the object's own metadata, as Update takes no name argument.
  EXPECT_EQ(f.Last().target, "/apis/g/v1/namespaces/ns/things/new");

  // The patch type travels as the content type and the data goes out byte for byte. The fake
  // answers with its fixed thing, so the result does not show the new size.
  auto [patched, patch_err] = things.Patch("a", "application/merge-patch+json", R"({"spec":{"size":3}})");
  ASSERT_FALSE(patch_err) << patch_err.Text();
  EXPECT_EQ(patched.GetName(), "a");
  EXPECT_EQ(f.Last().method, "PATCH");
  EXPECT_EQ(f.Last().content_type, "application/merge-patch+json");
  EXPECT_EQ(f.Last().body, R"({"spec":{"size":3}})");

  metav1::DeleteOptions del;
  del.PropagationPolicy = metav1::kDeletePropagationForeground;
  EXPECT_FALSE(things.Delete("a", &del));
  EXPECT_EQ(f.Last().method, "DELETE");
  EXPECT_EQ(f.Last().target, "/apis/g/v1/namespaces/ns/things/a");
  // Looks for a fragment only, so other fields in the encoded options do not affect the check.
  EXPECT_NE(f.Last().body.find(R"("propagationPolicy":"Foreground")"), std::string::npos) << f.Last().body;
  // Null delete options are accepted, and the request is still sent.
  EXPECT_FALSE(things.Delete("a", nullptr));
  EXPECT_EQ(f.Last().body, "");

  // The two option sets take different routes: the delete options go in the body, the list options
  // in the query.
  EXPECT_FALSE(things.DeleteCollection(&del, {.LabelSelector = "app=web"}));
  EXPECT_EQ(f.Last().target, "/apis/g/v1/namespaces/ns/things?labelSelector=app%3Dweb");
  EXPECT_NE(f.Last().body.find(R"("propagationPolicy":"Foreground")"), std::string::npos);
}

// Covers errors reported by HTTP code, errors carried in a status body, and errors raised before a
// request is made.
TEST(ResourceClient, FailuresAndStatusAnswers) {
  FakeThings f;
  auto c = *NewClient(f.Config());
  auto things = c->Resource(kThings, "ns");

  auto [missing, err] = things.Get("b", {});
  EXPECT_TRUE(apierrors::IsNotFound(err)) << err.Text();
  EXPECT_EQ(err.Text(), "things \"b\" not found");
  // A failed call returns an Unstructured that holds no object, so callers must look at the error
  // first.
  EXPECT_FALSE(missing.Object.has_value());

  // A success status (kind in any case) is no error and no object.
  auto [ok, ok_err] = things.Get("ok", {});
  EXPECT_FALSE(ok_err) << ok_err.Text();
  // A failure status inside a success answer is the operation's error.
  auto [refused, refused_err] = things.Get("refused", {});
  // The response code was 200, so this error was built from the reason "Conflict" in the status
  // body.
  EXPECT_TRUE(apierrors::IsConflict(refused_err)) << refused_err.Text();
  EXPECT_FALSE(refused.Object.has_value());

  // Counting requests before and after shows that the refused calls below never reached the
  // server.
  size_t before = f.Seen_().size();
  us::Unstructured nameless;
  nameless.SetKind("Thing");
  auto [u, update_err] = things.Update(nameless);
  EXPECT_EQ(update_err.Text(), "object missing name");
  EXPECT_FALSE(u.Object.has_value());
  EXPECT_EQ(f.Seen_().size(), before);

  // Subresources cannot be addressed.
  auto status = c->Resource({.Name = "things/status", .Namespaced = true}, "ns");
  // The slash in "things/status" marks a subresource; the error comes back without a request.
  EXPECT_TRUE(status.Get("a", {}).second);
  EXPECT_EQ(f.Seen_().size(), before);
}

// Checks how the resource's scope and the configured API path shape the URL, and that a group
// version is required.
TEST(ResourceClient, ScopeAndAPIPath) {
  FakeThings f;
  // Since Namespaced is false, the namespace passed here must not show up in the path.
  auto cluster = (*NewClient(f.Config()))->Resource({.Name = "things", .Namespaced = false}, "ignored");
  (void)cluster.Get("a", {});
  EXPECT_EQ(f.Last().target, "/apis/g/v1/things/a");

  auto core_cfg = f.Config("");
  core_cfg.GroupVersion = machinery::runtime::GroupVersion("", "v1");
  (void)(*NewClient(core_cfg))->Resource(kThings, "ns").Get("a", {});
  // The core group's URL starts with /api and has no group segment, unlike the /apis/g/v1 form
  // used elsewhere.
  EXPECT_EQ(f.Last().target, "/api/v1/namespaces/ns/things/a");

  auto no_version = f.Config();
  // With no group version there is nothing to build the URL prefix from, so construction itself
  // has to fail.
  no_version.GroupVersion.reset();
  EXPECT_FALSE(NewClient(no_version).ok());
}

TEST(ResourceClient, WatchAlwaysWatchesAndDecodesUntyped) {
  FakeThings f;
  auto things = (*NewClient(f.Config()))->Resource(kThings, "ns");
  // The options leave Watch unset, yet the target below must carry watch=true.
  auto [w, err] = things.Watch({.ResourceVersion = "9"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.Last().target, "/apis/g/v1/namespaces/ns/things?resourceVersion=9&watch=true");
  std::vector<std::string> types;
  // Take yields an empty value once the stream is over, which ends the loop after the fake's two
  // events.
  while (auto ev = w->ResultChan().Take()) {
    types.push_back(ev->type);
    const auto* u = ev->object ? ev->object->As<us::Unstructured>() : nullptr;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->GetName(), "a");
  }
  // Checks the order as well as the types, so a lost, repeated or swapped event fails the test.
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "DELETED"}));
}

// A scheme in which ListOptions is known only to the core "v1".
struct V1OnlyCodec {
  // The codec is given the address of the sibling scheme, so the scheme is declared first and thus
  // outlives it. Moving the struct would leave that address behind.
  V1OnlyCodec() {
    metav1::AddToGroupVersion(&scheme, machinery::runtime::GroupVersion("", "v1"));
    codec = machinery::runtime::NewParameterCodec(&scheme);
  }
  machinery::runtime::Scheme scheme;
  std::unique_ptr<machinery::runtime::ParameterCodec> codec;
};

// Shows that the wrapped encoder works for a version its scheme does not know, and that swapping
// the codec leaves the first client alone.
TEST(ParameterCodecs, PlainByDefaultVersionedWithV1Fallback) {
  FakeThings f;
  auto c = *NewClient(f.Config());
  V1OnlyCodec v1;
  // Stores only the raw pointer, so v1 must outlive fallback, and fallback must outlive the client
  // made with it.
  VersionedParameterEncoderWithV1Fallback fallback(v1.codec.get());
  auto things = c->ParameterCodec(&fallback).Resource(kThings, "ns");
  auto [_, err] = things.List({.FieldSelector = "metadata.name=a", .TimeoutSeconds = 5});
  ASSERT_FALSE(err) << err.Text();
  // The scheme has no ListOptions for g/v1, so the first attempt fails and the options are encoded
  // as core v1. The path still uses g/v1, as the fallback affects the query alone.
  EXPECT_EQ(f.Last().target, "/apis/g/v1/namespaces/ns/things?fieldSelector=metadata.name%3Da&timeoutSeconds=5");
  // The original client keeps the default encoder.
  (void)c->Resource(kThings, "ns").List({.TimeoutSeconds = 5});
  EXPECT_EQ(f.Last().target, "/apis/g/v1/namespaces/ns/things?timeoutSeconds=5");

  machinery::runtime::Object into;
  EXPECT_EQ(fallback.DecodeParameters({}, {}, &into).message(),
            "DecodeParameters not implemented on versionedParameterEncoderWithV1Fallback");
  EXPECT_EQ(DefaultParameterCodec().DecodeParameters({}, {}, &into).message(),
            "DecodeParameters not implemented on dynamic parameterCodec");
}

// The shared encoder needs no install step of the process: it writes list
// options for every group version the client library carries, and for any
// other through the core "v1".
TEST(ParameterCodecs, SharedFallbackEncoderKnowsTheClientLibrarysVersions) {
  const machinery::runtime::GroupVersion versions[] = {
      {"apps", "v1beta1"}, {"", "v1"}, {"storage.cvz.internal", "v1"}, {"g", "v1"}};
  for (const auto& gv : versions) {
    // Adds the group version to any failure message, since all rounds share the same assertions.
    SCOPED_TRACE(gv.String());
    metav1::ListOptions opts;
    opts.FieldSelector = "metadata.name=a";
    opts.TimeoutSeconds = 5;
    auto q = VersionedParameterEncoderWithV1FallbackInstance().EncodeParameters(
        machinery::runtime::MakeObject(opts), gv);
    ASSERT_TRUE(q.ok()) << q.status().message();
    // Query values are lists of strings, so the number 5 is expected back as a one-element list
    // holding "5".
    EXPECT_EQ((*q)["fieldSelector"], std::vector<std::string>{"metadata.name=a"});
    EXPECT_EQ((*q)["timeoutSeconds"], std::vector<std::string>{"5"});
  }
}

// A mapper that knows the kinds of g/v1 "things", fails hard on "broken" and
// answers no kinds, without an error, for "kindless".
class TestMapper final : public meta::DefaultRESTMapper {
 public:
  // Registers the apps/v1 Deployment, which lets the pool test resolve "deployments" to a kind.
  TestMapper() : DefaultRESTMapper({}, nullptr) {
    Add({"apps", "v1", "Deployment"}, meta::NamespaceScope());
  }
  meta::MapResult<std::vector<GroupVersionKind>> KindsFor(const GroupVersionResource& r) const override {
    // An internal error is not a no-match error, so the pool must pass it on instead of falling
    // back to the group version.
    if (r.Resource == "broken") return {{}, Error(base::Internal("mapper broke"))};
    // A default result carries no error and an empty list, which exercises the pool's check before
    // it takes the first kind.
    if (r.Resource == "kindless") return {};
    return DefaultRESTMapper::KindsFor(r);
  }
};

// Compares pointers to show which lookups share a client, and targets to show which API path each
// client was built with.
TEST(ClientPool, OneClientPerGroupVersionWithItsAPIPath) {
  FakeThings f;
  rest::Config cfg;
  cfg.Host = f.server.Url("");
  ClientPoolImpl pool(cfg, std::make_shared<TestMapper>(), LegacyAPIPathResolverFunc);

  auto a = *pool.ClientForGroupVersionKind({"apps", "v1", "Deployment"});
  auto b = *pool.ClientForGroupVersionKind({"apps", "v1", "ReplicaSet"});
  // Deployment and ReplicaSet differ only in kind, so both map to the key apps/v1.
  EXPECT_EQ(a, b);
  auto core = *pool.ClientForGroupVersionKind({"", "v1", "Pod"});
  EXPECT_NE(core, a);
  (void)core->Resource(kThings, "ns").Get("a", {});
  EXPECT_EQ(f.Last().target, "/api/v1/namespaces/ns/things/a");
  (void)a->Resource(kThings, "ns").Get("a", {});
  // The same kThings goes through both clients; the group version in the URL comes from the
  // client, not from the resource.
  EXPECT_EQ(f.Last().target, "/apis/apps/v1/namespaces/ns/things/a");

  // The mapper turns "deployments" into the apps/v1 Deployment, which leads to the client already
  // in the pool.
  EXPECT_EQ(*pool.ClientForGroupVersionResource({"apps", "v1", "deployments"}), a);
  // Unknown to the mapper: still the group version's client.
  auto unknown = pool.ClientForGroupVersionResource({"batch", "v2", "crons"});
  ASSERT_TRUE(unknown.ok()) << unknown.status().message();
  // The resource lookup falls back to group batch, version v2, so asking for that group version
  // directly must give the same pointer.
  EXPECT_EQ(*unknown, *pool.ClientForGroupVersionKind({"batch", "v2", ""}));
  // No kind and no error: the group version's client as well.
  auto kindless = pool.ClientForGroupVersionResource({"apps", "v1", "kindless"});
  ASSERT_TRUE(kindless.ok()) << kindless.status().message();
  EXPECT_EQ(*kindless, a);
  auto broken = pool.ClientForGroupVersionResource({"apps", "v1", "broken"});
  EXPECT_EQ(broken.status().message(), "mapper broke");
}

// Uses the number of resolver calls as the number of construction attempts, first for failures and
// then for competing threads.
TEST(ClientPool, AFailedConstructionIsNotCachedAndConcurrentCallersShareOne) {
  // The resolver runs once per construction attempt.
  std::atomic<int> built{0};
  // Captures the counter by reference, so built must outlive both pools that hold a copy of this
  // lambda.
  auto counting = [&](const GroupVersionKind& k) {
    ++built;
    return LegacyAPIPathResolverFunc(k);
  };
  rest::Config bad;
  bad.Host = "http://remote.invalid";
  bad.BearerToken = "secret";  // refused over plain http to a remote host
  ClientPoolImpl failing(bad, std::make_shared<TestMapper>(), counting);
  EXPECT_FALSE(failing.ClientForGroupVersionKind({"apps", "v1", ""}).ok());
  EXPECT_FALSE(failing.ClientForGroupVersionKind({"apps", "v1", ""}).ok());
  // Two failed calls mean two attempts; a cached failure would have left the count at 1.
  EXPECT_EQ(built, 2);

  FakeThings f;
  rest::Config cfg;
  cfg.Host = f.server.Url("");
  // Both pools share the counter, so it is cleared before the second part.
  built = 0;
  ClientPoolImpl pool(cfg, std::make_shared<TestMapper>(), counting);
  std::vector<std::shared_ptr<Client>> got(8);
  std::vector<std::thread> ts;
  // The vector already has its 8 slots and each thread writes only its own, so the results need no
  // lock.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = *pool.ClientForGroupVersionKind({"g", "v1", ""}); });
  // All threads must finish before the results are read.
  for (auto& t : ts) t.join();
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
  // The pool holds its lock while it builds, so the first thread constructs the client and the
  // other seven find it in the map.
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace unicorv::client::dynamic
