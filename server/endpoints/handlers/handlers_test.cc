/*
 * Sends requests to the handlers and checks the status, headers and body that come back together
 * with what reached the fake pod storage. A typical test sets up the fixture's scope and storage,
 * builds a handler over them, passes a Req through Serve and reads the answer with Json and Str.
 * Slow or silent storage is played by the before_write hook or by HeldWrites while a FakeClock is
 * stepped, so handler time-outs and traces need no real waiting. The remaining tests call the
 * pieces beneath the handlers directly: time-out parsing, body summaries, the scope's negotiation
 * checks, self-links and FinishRequest, which runs a storage call under its deadline.
 */
#include "server/endpoints/handlers/handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/http/answer_later_testing.h"
#include "base/http/test_util.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/worker_pool.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/reflect/value.h"
#include "machinery/util/framer/io.h"
#include "pkg/api/types.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/endpoints/testing/pods.h"
#include "server/registry/rest/table.h"
#include "server/util/wsstream/test_util.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
using testing::MakePod;
using testing::MakeRequest;
using testing::Req;

// A parse failure is recorded with the body as its message, but EXPECT_TRUE does not end the
// function: the value is returned as the parser left it, and the calling test goes on and may
// report further failures.
machinery::reflect::Value Json(const std::string& body) {
  machinery::reflect::Value v;
  EXPECT_TRUE(machinery::reflect::ParseJsonValue(body, &v).ok()) << body;
  return v;
}
// Follows one map key per path element and answers a marker text where the path breaks off or ends
// at another type. The markers let one EXPECT_EQ also assert absence, as with details.name of a
// collection delete. A number gives "<not a string>", which is why the tests look for codes in the
// raw body.
std::string Str(const machinery::reflect::Value& v, std::initializer_list<std::string_view> path) {
  const machinery::reflect::Value* at = &v;
  for (auto k : path) {
    at = at->Find(k);
    if (!at) return "<absent>";
  }
  return at->is_string() ? at->as_string() : "<not a string>";
}

// GoogleTest constructs a new fixture for each test, so changes to scope_ and pods_ do not leak
// from one to the next. The handler builders take the scope by value: set Clock,
// MaxRequestBodyBytes or AllowedWebSocketOrigins before building a handler, as later changes do
// not reach it.
class HandlersTest : public ::testing::Test {
 protected:
  // Calls the handler on the test's own thread, so the recorder holds the whole answer once this
  // returns. A handler that answers after it returns needs a LaterRecorder, and one that blocks
  // until the clock moves needs a thread of its own.
  http::ResponseRecorder Serve(const http::Handler& h, const Req& r) {
    http::ServerRequest req = MakeRequest(r);
    http::ResponseRecorder w;
    h(req, w);
    return w;
  }
  // Serves `r` with the handler `make` builds over a store that takes a
  // second a write (past the 500 ms trace threshold): the answer and the log.
  std::pair<http::ResponseRecorder, std::string> ServeSlowWrite(const std::function<http::Handler()>& make,
                                                                const Req& r) {
    base::InitLogging();
    // The clock must be in scope_ before make() runs, because the builder copies the scope; a
    // handler built earlier would keep the clock it was copied with and measure no slow write.
    // That is why callers pass a factory and not a finished handler.
    scope_.Clock = &slow_clock_;
    // The step happens inside the storage call, so the second falls between the trace steps logged
    // before and after storing, and the test itself does not wait.
    pods_->before_write = [this](const request::Context&) { slow_clock_.Step(std::chrono::seconds(1)); };
    http::Handler h = make();
    ::testing::internal::CaptureStderr();
    auto w = Serve(h, r);
    // Reading the captured text also ends the capture. The capture covers the whole process and
    // GoogleTest aborts if a second one starts while the first is open, so each CaptureStderr
    // needs its matching read.
    return {std::move(w), ::testing::internal::GetCapturedStderr()};
  }
  // Looks for each step from the place where the one before it was found, so a step that stands
  // only earlier in the log counts as absent. A failed ASSERT_NE leaves this helper alone; the
  // calling test continues.
  static void ExpectStepsInOrder(const std::string& log, std::initializer_list<const char*> steps) {
    size_t at = 0;
    for (const char* step : steps) {
      size_t found = log.find(step, at);
      ASSERT_NE(found, std::string::npos) << step << " (in order) in " << log;
      // The search resumes at the match and not behind it, so naming the same text twice would be
      // satisfied by a single occurrence.
      at = found;
    }
  }
  RequestScope scope_ = testing::PodScope();
  std::shared_ptr<testing::FakeStorage> pods_ = testing::PodStorage();
  // The hook set by ServeSlowWrite stays in pods_ after the helper has returned and reaches this
  // clock through the fixture, so the clock is a member and not a local of the helper.
  base::clock::FakeClock slow_clock_;
};

// Names the pod foo and gives neither namespace nor resource version. So one text serves creates,
// where the namespace comes from the URL, and updates that do not insist on a stored version; sent
// to the path of bar it is a name mismatch.
constexpr char kPodBody[] =
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"foo"},"spec":{"containers":[{"name":"c","image":"x"}]}})";

TEST_F(HandlersTest, GetWritesTheObjectWithItsSelfLinkOrTheNotFoundStatus) {
  pods_->Put("default", MakePod("foo"));
  auto h = GetResource(pods_, nullptr, scope_);
  auto w = Serve(h, {.target = "/api/v1/namespaces/default/pods/foo"});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header[http::bh::field::content_type], "application/json");
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"kind"}), "Pod");
  EXPECT_EQ(Str(v, {"apiVersion"}), "v1");
  EXPECT_EQ(Str(v, {"metadata", "selfLink"}), "/api/v1/namespaces/default/pods/foo");

  w = Serve(h, {.target = "/api/v1/namespaces/default/pods/bar"});
  EXPECT_EQ(w.status, 404);
  // The Status is compared whole, so key order, the empty metadata object and the newline at the
  // end are held fast too; picking out fields with Str would let a change in those pass.
  EXPECT_EQ(w.body,
            "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"metadata\":{},\"status\":\"Failure\","
            "\"message\":\"pods \\\"bar\\\" not found\",\"reason\":\"NotFound\","
            "\"details\":{\"name\":\"bar\",\"kind\":\"pods\"},\"code\":404}\n");

  // The pod exists and a plain GET of it succeeded above, so the 400 comes from the null exporter
  // alone.
  w = Serve(h, {.target = "/api/v1/namespaces/default/pods/foo?export=1"});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Str(Json(w.body), {"message"}), "export of \"pods\" is not supported");

  // The client accepts none of the route's media types, yet the refusal itself is still written as
  // JSON: the body parses below.
  w = Serve(h, {.target = "/api/v1/namespaces/default/pods/foo", .accept = "text/html"});
  EXPECT_EQ(w.status, 406);
  EXPECT_EQ(Str(Json(w.body), {"message"}),
            "only the following media types are accepted: application/json, application/yaml, "
            "application/vnd.corvane.protobuf");
}

TEST_F(HandlersTest, ListLinksEveryItemAndWritesEmptyListsAsArrays) {
  auto h = ListResource(pods_, pods_, scope_, false, std::chrono::seconds(0));
  auto w = Serve(h, {.target = "/api/v1/namespaces/default/pods"});
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"kind"}), "PodList");
  // Both a null and a left-out items field fail this check; an empty collection has to be written
  // as an empty array, so that a client can loop over it without a special case.
  ASSERT_TRUE(v.Find("items") && v.Find("items")->is_list()) << w.body;
  EXPECT_TRUE(v.Find("items")->as_list().empty());

  pods_->Put("default", MakePod("a"));
  pods_->Put("default", MakePod("b"));
  // A pod in another namespace, which must stay out of the result: two of the three stored pods
  // are listed.
  pods_->Put("other", MakePod("c"));
  w = Serve(h, {.target = "/api/v1/namespaces/default/pods"});
  v = Json(w.body);
  EXPECT_EQ(Str(v, {"metadata", "selfLink"}), "/api/v1/namespaces/default/pods");
  const auto& items = v.Find("items")->as_list();
  ASSERT_EQ(items.size(), 2u);
  // The second item is b whether the storage lists by name or in the order of the Puts, so the
  // test does not depend on which it is.
  EXPECT_EQ(Str(items[1], {"metadata", "selfLink"}), "/api/v1/namespaces/default/pods/b");

  // Field labels go through the kind's conversion; a name and a field
  // selector together are refused.
  w = Serve(h, {.target = "/api/v1/namespaces/default/pods?fieldSelector=metadata.name%3Da"});
  // %3D is an escaped equals sign: the selector is metadata.name=a, which keeps one of the
  // namespace's two pods.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(Json(w.body).Find("items")->as_list().size(), 1u);
  // This selector is well formed but names a field that the kind's conversion does not know. The
  // label selector below, three equals signs, is already no selector. Both are the client's error.
  w = Serve(h, {.target = "/api/v1/namespaces/default/pods?fieldSelector=nonsense%3Da"});
  EXPECT_EQ(w.status, 400) << w.body;
  w = Serve(h, {.target = "/api/v1/namespaces/default/pods?labelSelector=%3D%3D%3D"});
  EXPECT_EQ(w.status, 400) << w.body;
}

TEST_F(HandlersTest, WatchWithoutWatcherIsMethodNotAllowed) {
  // The same storage serves as watcher in the list test; passing null here is what makes the route
  // list-only.
  auto h = ListResource(pods_, nullptr, scope_, false, std::chrono::seconds(0));
  auto w = Serve(h, {.target = "/api/v1/namespaces/default/pods?watch=true"});
  EXPECT_EQ(w.status, 405);
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"reason"}), "MethodNotAllowed");
  EXPECT_EQ(Str(v, {"message"}), "watch is not supported on resources of kind \"pods\"");
}

// The authorizer, the in-flight limits and the time-out filter see the
// request information's verb; the handler must watch exactly when that
// verb is "watch", or a client allowed only to list could watch.
TEST_F(HandlersTest, WatchesExactlyWhenTheRequestInfoSaysWatch) {
  auto h = ListResource(pods_, nullptr, scope_, false, std::chrono::seconds(0));
  const request::RequestInfoFactory infos;
  const std::string path = "/api/v1/namespaces/default/pods";
  // These are the spellings on which two readings of a flag can part: an empty value, a repeated
  // parameter whose values disagree, 0 and 1, other letter case and a word that is no boolean. No
  // verb is written down as expected: info.Verb is the reference, so the two readings may change
  // together but not apart.
  for (std::string query : {"watch=", "watch=&watch=true", "watch=0", "watch=false", "watch=FALSE", "watch=1",
                            "watch=true", "watch=yes", "watch=true&watch=false"}) {
    request::RequestInfo info;
    ASSERT_TRUE(infos.Parse("GET", path, query, path + "?" + query, info).ok());
    auto w = Serve(h, {.target = path + "?" + query});
    // Without a watcher a watch is refused with 405; a list is answered.
    EXPECT_EQ(w.status, info.Verb == "watch" ? 405 : 200) << query << " (request info: " << info.Verb << ")";
  }
}

TEST_F(HandlersTest, CreateDecodesAdmitsStoresAndAnswers201) {
  auto h = CreateResource(pods_, scope_, scope_.Typer, nullptr);
  auto w = Serve(h, {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPodBody,
                     .content_type = "application/json"});
  ASSERT_EQ(w.status, 201) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"metadata", "namespace"}), "default");
  EXPECT_EQ(Str(v, {"metadata", "selfLink"}), "/api/v1/namespaces/default/pods/foo");
  EXPECT_TRUE(pods_->Stored("default", "foo"));
  // The query did not mention includeUninitialized, and the storage must then be told false.
  EXPECT_FALSE(pods_->last_include_uninitialized());

  // The same body again: foo is taken now, and the storage's refusal comes through as 409 with its
  // reason.
  w = Serve(h, {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPodBody});
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(Str(Json(w.body), {"reason"}), "AlreadyExists");

  // An empty message means that the wording is not compared, just the code; it is used where the
  // text comes from the depths of a decoder.
  struct Case {
    std::string body, content_type;
    int code;
    std::string message;
  };
  // Requests that fail on the way to the storage: a media type that is not accepted (415), a kind
  // that its stated version does not have, text that is no JSON, and an empty body. The
  // unregistered kind comes in JSON, in YAML and, added below, in protobuf, and the same message
  // is expected from the three.
  std::vector<Case> cases = {
      {kPodBody, "text/plain", 415,
       "the body of the request was in an unknown format - accepted media types include: application/json, "
       "application/yaml, application/vnd.corvane.protobuf"},
      {R"({"apiVersion":"apps/v1beta1","kind":"Pod","metadata":{"name":"x"}})", "application/json", 400,
       "Pod in version \"v1beta1\" cannot be handled as a Pod: no kind \"Pod\" is registered for version "
       "\"apps/v1beta1\""},
      {"{not json at all, but long enough to be cut", "application/json", 400, ""},
      {"", "application/json", 400, ""},
      {"apiVersion: apps/v1beta1\nkind: Pod\nmetadata:\n  name: x\n", "application/yaml", 400,
       "Pod in version \"v1beta1\" cannot be handled as a Pod: no kind \"Pod\" is registered for version "
       "\"apps/v1beta1\""},
  };
  {
    // The same body in the protobuf envelope: its kind is read from there too.
    runtime::Unknown u;
    u.TypeMeta.APIVersion = "apps/v1beta1";
    u.TypeMeta.Kind = "Pod";
    // The buffer is sized in advance, four bytes of prefix and u.Size() for the message, because
    // MarshalTo is handed a bare pointer and no length.
    std::string pb(4 + u.Size(), '\0');
    // The explicit length 4 keeps the zero byte that ends the prefix; a std::string made from the
    // literal alone would stop in front of it.
    pb.replace(0, 4, std::string("cvz\0", 4));
    u.MarshalTo(reinterpret_cast<uint8_t*>(pb.data() + 4));
    // The new Case is complete, with its own copy of cases[1].message, before push_back can move
    // the vector's elements, so reading from the vector in the same statement is sound.
    cases.push_back({pb, "application/vnd.corvane.protobuf", 400, cases[1].message});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    w = Serve(h, {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = c.body,
                  .content_type = c.content_type});
    EXPECT_EQ(w.status, c.code) << w.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Str(Json(w.body), {"message"}), c.message);
    }
  }
  // The text is 43 bytes long and starts with a brace, so the message describes it in the wording
  // of SummarizeData for JSON: a length in place of the content.
  w = Serve(h, {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = "{not json at all, but long enough to be cut"});
  EXPECT_NE(Str(Json(w.body), {"message"}).find("(a JSON body of 43 bytes)"), std::string::npos) << w.body;
}

// A create that only records a request answers a success status: with the
// code the status names, else 201.
TEST_F(HandlersTest, CreateStatusAnswersTakeTheStatusCode) {
  // Stores nothing: Create answers a success Status that carries the code given to the constructor
  // and repeats the name it was called with, so the test can see both in the answer.
  class Recorder final : public rest::NamedCreater {
   public:
    explicit Recorder(int code) : code_(code) {}
    ObjectPtr New() const override { return MakePod("x"); }
    ObjectResult Create(const request::Context&, const std::string& name, const ObjectPtr&, bool) const override {
      metav1::Status s;
      s.Status_ = metav1::kStatusSuccess;
      s.Code = code_;
      s.Message = "recorded " + name;
      return {std::make_shared<runtime::Object>(runtime::Object::From(s)), Error()};
    }

   private:
    int code_;
  };
  // 0 stands for a Status that names no code of its own.
  for (int named : {200, 0}) {
    SCOPED_TRACE(named);
    auto h = CreateNamedResource(std::make_shared<Recorder>(named), scope_, scope_.Typer, nullptr);
    auto w = Serve(h, {.method = "POST", .target = "/api/v1/namespaces/default/pods/foo", .body = kPodBody,
                       .content_type = "application/json"});
    // A code of 0 is filled in with the usual 201 of a create, and 200 passes through unchanged.
    // The HTTP status and the code field in the body are both checked, since a client may read
    // either.
    const int want = named == 0 ? 201 : named;
    EXPECT_EQ(w.status, want) << w.body;
    auto v = Json(w.body);
    EXPECT_EQ(Str(v, {"status"}), "Success") << w.body;
    EXPECT_EQ(Str(v, {"message"}), "recorded foo") << w.body;
    EXPECT_NE(w.body.find(fmt::format("\"code\":{}", want)), std::string::npos) << w.body;
  }
}

TEST_F(HandlersTest, CreateRefusesAnotherVersionAndAnswers202WhileUninitialized) {
  // A route of another version of the group takes no v1 body.
  RequestScope other = scope_;
  // The route alone is moved to v2. The body stays v1, a version the scheme knows, so the refusal
  // comes from comparing the body's version with the route's and not from an unknown kind.
  other.Kind.Version = "v2";
  auto w = Serve(CreateResource(pods_, other, other.Typer, nullptr),
                 {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPodBody,
                  .content_type = "application/json"});
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_EQ(Str(Json(w.body), {"message"}),
            "the API version in the data (v1) does not match the expected API version (v2)");
  EXPECT_FALSE(pods_->Stored("default", "foo"));

  auto h = CreateResource(pods_, scope_, scope_.Typer, nullptr);
  // The code follows the pending initializers of the created object, not the query: a and b answer
  // 202 and c, with nothing pending, 201. The query decides what the storage is told, where the
  // text "1" arrives as true and the text "true" as false; want_include holds that value.
  struct Case {
    std::string name, query;
    bool pending, want_include;
    int code;
  } cases[] = {
      {"a", "?includeUninitialized=1", true, true, 202},
      {"b", "?includeUninitialized=true", true, false, 202},
      {"c", "?includeUninitialized=1", false, true, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last piece closes metadata, so the initializers, when present, land inside it right
    // behind the name.
    std::string body = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":")" + c.name + "\"" +
                       (c.pending ? R"(,"initializers":{"pending":[{"name":"init.example.com"}]})" : "") +
                       R"(},"spec":{"containers":[{"name":"c","image":"x"}]}})";
    w = Serve(h, {.method = "POST", .target = "/api/v1/namespaces/default/pods" + c.query, .body = body,
                  .content_type = "application/json"});
    EXPECT_EQ(w.status, c.code) << w.body;
    EXPECT_EQ(pods_->last_include_uninitialized(), c.want_include);
  }
}

// Bodies hold secrets and decode errors reach logs and audit records: the
// answer names where the body went wrong (offset or line, and the field),
// never a byte of it beyond field names.
TEST_F(HandlersTest, DecodeErrorsNameThePlaceNeverTheBody) {
  auto h = CreateResource(pods_, scope_, scope_.Typer, nullptr);
  struct Case {
    const char* name;
    std::string body, content_type;
    std::vector<std::string> want;  // in the message
  };
  // Each row breaks in a different way and has recognisable values planted at or near the break,
  // so a decoder that quotes the text around its error is caught. Numbers are planted too, because
  // a type error tends to quote the number it met. The want texts make sure that the message still
  // says where to look.
  const std::vector<Case> cases = {
      {"YAML syntax error",
       "apiVersion: v1\nkind: Pod\nmetadata:\n  name: topsecret-name\n  labels: {a: hunter2secret\nspec: s3cretvalue\n",
       "application/yaml", {"yaml: line ", "column "}},
      {"JSON type error",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"topsecret-name","labels":"hunter2secret"}})",
       "application/json", {"field ObjectMeta.labels", "at offset "}},
      {"number where a text belongs",
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"topsecret-name","uid":1234567890123}})",
       "application/json", {"cannot unmarshal number into field ObjectMeta.uid", "at offset "}},
      {"wrong kind type",
       R"({"apiVersion":"v1","kind":98765432,"metadata":{"name":"topsecret-name"},"data":"hunter2secret"})",
       "application/json", {"kind", "at offset "}},
      {"truncated JSON", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"hunter2secret-na)", "application/json",
       {"at offset "}},
  };
  // Words of the bodies that a message may repeat. A six-byte run is excused when it lies wholly
  // inside one of them, as "labels" or "metada" do; the shorter words, such as kind, cannot excuse
  // a run by themselves.
  const std::vector<std::string> fields = {"apiVersion", "kind", "metadata", "name", "labels", "spec", "data", "uid"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(h, {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = c.body,
                       .content_type = c.content_type});
    EXPECT_EQ(w.status, 400) << w.body;
    std::string message = Str(Json(w.body), {"message"});
    for (const auto& want : c.want) EXPECT_NE(message.find(want), std::string::npos) << message;
    // No run of six body bytes that is not part of a field name.
    for (size_t i = 0; i + 6 <= c.body.size(); ++i) {
      // The runs overlap, one starting at each byte, so a quotation of six or more body bytes is
      // found wherever it begins.
      std::string run = c.body.substr(i, 6);
      bool field = false;
      for (const auto& f : fields) field = field || f.find(run) != std::string::npos;
      EXPECT_TRUE(field || message.find(run) == std::string::npos) << "quotes \"" << run << "\": " << message;
    }
    // The first six bytes once more as twelve hex digits: a message that dumps the start of the
    // body in hex would slip through the text comparison above.
    std::string hex;
    // Going through unsigned char keeps a byte above 0x7f from turning into a negative number and
    // printing as something other than two digits.
    for (unsigned char ch : c.body.substr(0, 6)) hex += fmt::format("{:02x}", ch);
    EXPECT_EQ(message.find(hex), std::string::npos) << message;
  }
}

TEST_F(HandlersTest, BodiesPastTheCapAre413) {
  // Far less than kPodBody needs. It is set before the handler is built, because the handler works
  // on its own copy of the scope.
  scope_.MaxRequestBodyBytes = 16;
  auto h = CreateResource(pods_, scope_, scope_.Typer, nullptr);
  auto w = Serve(h, {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPodBody});
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(Str(Json(w.body), {"reason"}), "RequestEntityTooLarge");
  // The storage was not called at all: the size is judged before anything is decoded into a write.
  EXPECT_TRUE(pods_->Calls().empty());
}

TEST_F(HandlersTest, SlowStorageIsAnswered504AndFinishesOnItsOwn) {
  base::clock::FakeClock clock;
  scope_.Clock = &clock;
  // The write outlives the request: its gate is shared with it.
  struct Gate {
    base::Mutex mu;
    base::CondVar cv;
    bool open GUARDED_BY(mu) = false;
  };
  auto gate = std::make_shared<Gate>();
  // As the store's calls do, the write stops waiting once its context
  // ends; what it wrote still lands.
  pods_->before_write = [gate](const request::Context& ctx) {
    base::MutexLock l(gate->mu);
    gate->cv.Wait(l, ctx.Done(), [&]() REQUIRES(gate->mu) { return gate->open; });
  };
  auto h = CreateResource(pods_, scope_, scope_.Typer, nullptr);
  http::ResponseRecorder w;
  // The handler blocks until its deadline, so it runs on a thread of its own while the test moves
  // the clock. The request lives inside that thread; w lives outside it and is read after the
  // join.
  std::jthread t([&] {
    http::ServerRequest req = MakeRequest({.method = "POST", .target = "/api/v1/namespaces/default/pods?timeout=5s",
                                           .body = kPodBody});
    h(req, w);
  });
  // Waits until the request has put its timer on the clock. Stepping earlier would move the time
  // first, the deadline would then be set five seconds after the new now, and with no further step
  // the join below would hang.
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::seconds(5));
  t.join();
  EXPECT_EQ(w.status, 504);
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"reason"}), "Timeout");
  EXPECT_EQ(Str(v, {"message"}), "Timeout: request did not complete within allowed duration");
  {
    // The flag is set under the gate's mutex, so a write cannot test it, find it false and fall
    // asleep between the change and the notification.
    base::MutexLock l(gate->mu);
    gate->open = true;
    gate->cv.NotifyAll();
  }
  // The write still takes effect.
  EXPECT_TRUE(pods_->WaitStored("default", "foo"));
}

// Creates, updates, deletes and collection deletes through `s` only once
// the test lets each go, each answer posted to the executor it was given,
// as the store's comes; a context that ends first ends the write with its
// error, as the store's calls do.
class HeldWrites final : public rest::Creater,
                         public rest::Updater,
                         public rest::GracefulDeleter,
                         public rest::CollectionDeleter {
 public:
  // Keeps the storage shared, since held closures take copies of the pointer and may use it later
  // than the test's own reference.
  explicit HeldWrites(std::shared_ptr<const rest::StandardStorage> s) : s_(std::move(s)) {}
  ObjectPtr New() const override { return s_->New(); }
  // The synchronous calls pass straight through to the storage. What is held back are the Async
  // forms below, which is the path a handler takes when its answer can be made later.
  ObjectResult Create(const request::Context& ctx, const ObjectPtr& obj, bool incl) const override {
    return s_->Create(ctx, obj, incl);
  }
  rest::UpdateResult Update(const request::Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override {
    return s_->Update(ctx, name, info);
  }
  rest::DeleteResult Delete(const request::Context& ctx, const std::string& name,
                            const metav1::DeleteOptions* options) const override {
    return s_->Delete(ctx, name, options);
  }
  ObjectResult DeleteCollection(const request::Context& ctx, const metav1::DeleteOptions* options,
                                const rest::metainternalversion::ListOptions* list_options) const override {
    return s_->DeleteCollection(ctx, options, list_options);
  }
  // The options come by value in optionals, since the call is carried out long after the handler's
  // frame is gone. Inside the closure they are turned back into the nullable pointers that the
  // synchronous call takes: an empty optional becomes null.
  void DeleteCollectionAsync(const request::Context& ctx, std::optional<metav1::DeleteOptions> options,
                             std::optional<rest::metainternalversion::ListOptions> list_options,
                             std::shared_ptr<base::Executor> then, rest::DeletedCollectionFunc done) const override {
    // Hold receives the two possible ends of a write: the first closure asks the storage and hands
    // on what it says, the second reports the context's error without touching the storage. At
    // most one of them is run.
    Hold(
        ctx, then,
        [s = s_, ctx, options, list_options, done] {
          done(s->DeleteCollection(ctx, options ? &*options : nullptr, list_options ? &*list_options : nullptr));
        },
        [ctx, done] { done({nullptr, Error(ctx.Err())}); });
  }
  void CreateAsync(const request::Context& ctx, const ObjectPtr& obj, bool incl, std::shared_ptr<base::Executor> then,
                   rest::CreatedFunc done) const override {
    // The closure copies s_ and does not capture this, so a task still waiting in the executor
    // does not depend on these writes being alive. The object is kept by its shared pointer in the
    // same way.
    Hold(
        ctx, then, [s = s_, ctx, obj, incl, done] { done(s->Create(ctx, obj, incl)); },
        [ctx, done] { done({nullptr, Error(ctx.Err())}); });
  }
  // The info arrives as a shared pointer because it is put to use at the release, when the handler
  // that made it has long returned.
  void UpdateAsync(const request::Context& ctx, const std::string& name,
                   std::shared_ptr<const rest::UpdatedObjectInfo> info, std::shared_ptr<base::Executor> then,
                   rest::UpdatedFunc done) const override {
    Hold(
        ctx, then, [s = s_, ctx, name, info, done] { done(s->Update(ctx, name, *info)); },
        [ctx, done] { done({nullptr, false, Error(ctx.Err())}); });
  }
  void DeleteAsync(const request::Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> options,
                   std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const override {
    Hold(
        ctx, then, [s = s_, ctx, name, options, done] { done(s->Delete(ctx, name, options ? &*options : nullptr)); },
        [ctx, done] { done({nullptr, false, Error(ctx.Err())}); });
  }
  // Lets the `i`th write go to the storage.
  void Release(size_t i) {
    // The index counts writes in the order they were held over the whole life of this object. A
    // write that ended by its context keeps its place, so a test has to count those as well when
    // it picks the next index.
    std::shared_ptr<Held> h;
    {
      base::MutexLock l(mu_);
      // The write may not have arrived yet, so this waits up to 30 real seconds and then fails the
      // test in place of hanging it. The assertion repeats the condition because WaitFor also
      // returns when the time is up, and held_[i] would then be out of range.
      cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return held_.size() > i; });
      ASSERT_GT(held_.size(), i);
      h = held_[i];
    }
    // Answered after mu_ has been let go: a posted task that runs at once could start another
    // write, which enters Hold and takes the same mutex.
    h->Answer(true);
  }
  size_t held() {
    base::MutexLock l(mu_);
    return held_.size();
  }

 private:
  // One write waiting for its fate. Release and the end of the context may both reach for it, from
  // different threads; answered lets the first of them through.
  struct Held {
    std::atomic<bool> answered{false};
    std::function<void()> go, end;
    // Optional, because the callback can be made only when go and end are in place. As the last
    // member it is destroyed first, so it is deregistered while the others still exist.
    std::optional<std::stop_callback<std::function<void()>>> on_done;
    // What is answered lets its closures go: they hold the write's answer,
    // which holds the handler and so these writes.
    void Answer(bool stored) {
      // exchange returns the value from before, so of two racing callers exactly one sees false.
      // The loser leaves without touching go or end, which the winner is moving from.
      if (answered.exchange(true)) return;
      // The chosen closure is moved to a local and both members are then cleared by hand, since a
      // moved-from std::function is left in an unspecified state. The closures are gone when this
      // call returns, even if the Held stays in held_.
      auto f = std::move(stored ? go : end);
      go = nullptr;
      end = nullptr;
      f();
    }
  };
  void Hold(const request::Context& ctx, std::shared_ptr<base::Executor> then, std::function<void()> go,
            std::function<void()> end) const {
    auto h = std::make_shared<Held>();
    // Both ends are wrapped in a Post, so neither the thread that calls Release nor the one that
    // ends the context runs the storage call or the handler's continuation itself.
    h->go = [then, go = std::move(go)] { then->Post(go); };
    h->end = [then, end = std::move(end)] { then->Post(end); };
    // The pointer is weak because the Held owns this callback: a shared one would be a cycle that
    // nothing breaks. go and end are set beforehand, since for a context that has already ended
    // the callback runs right here, inside emplace.
    h->on_done.emplace(ctx.Done(), [w = std::weak_ptr<Held>(h)] {
      if (auto h = w.lock()) h->Answer(false);
    });
    // Taken after the registration, so a context that has already ended is answered without the
    // mutex held. Such a write is still recorded and counts in held() and in the indices.
    base::MutexLock l(mu_);
    held_.push_back(std::move(h));
    cv_.NotifyAll();
  }
  std::shared_ptr<const rest::StandardStorage> s_;
  // Mutable, because the storage interfaces declare the Async methods const while this class has
  // to record the writes they bring.
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  mutable std::vector<std::shared_ptr<Held>> held_ GUARDED_BY(mu_);
};

// A create whose answer is made later returns from its handler before the
// store answered, and answers what the create answers on the request's
// thread: 201 with the stored object, the storage's refusal, the write's
// own time-out at its deadline.
TEST_F(HandlersTest, CreateAnsweredLaterAnswersAsOnItsThread) {
  base::clock::FakeClock clock;
  scope_.Clock = &clock;
  // Wraps the very storage that the direct handler below writes to, so both handlers see the same
  // pods and their answers can be compared.
  auto held = std::make_shared<HeldWrites>(pods_);
  auto later = CreateResource(held, scope_, scope_.Typer, nullptr);
  auto now = CreateResource(pods_, scope_, scope_.Typer, nullptr);
  // The request is a local and is destroyed when ask returns, while the answer may still be due,
  // so a handler that answers later must have taken what it needs by then. The auto& parameter
  // lets the same lambda fill either kind of recorder.
  auto ask = [&](const http::Handler& h, const std::string& query, auto& w) {
    http::ServerRequest req = MakeRequest({.method = "POST", .target = "/api/v1/namespaces/default/pods" + query,
                                           .body = kPodBody, .content_type = "application/json"});
    h(req, w);
  };
  // Made: the handler returns first.
  http::testing::LaterRecorder made;
  ask(later, "", made);
  // Neither the recorder itself nor its later answer may have been used yet; with the storage held
  // back, an answer at this point would have been made up by the handler.
  EXPECT_FALSE(made.Started());
  EXPECT_FALSE(made.later->sent()) << "answered before the store";
  EXPECT_FALSE(pods_->Stored("default", "foo"));
  held->Release(0);
  auto res = made.later->WaitSent();
  ASSERT_TRUE(res) << "never answered";
  ASSERT_EQ(res->result_int(), 201) << res->body();
  auto v = Json(res->body());
  EXPECT_EQ(Str(v, {"metadata", "selfLink"}), "/api/v1/namespaces/default/pods/foo");
  EXPECT_TRUE(pods_->Stored("default", "foo"));
  // Refused by the storage: the same answer as on the request's thread.
  http::testing::LaterRecorder taken;
  // The second held write, index 1. The first one stored foo, so the storage refuses this one once
  // it is released.
  ask(later, "", taken);
  held->Release(1);
  http::ResponseRecorder taken_now;
  // Asked after the held create was released. Both are refused for the same name and store
  // nothing, so it makes no difference which of the two reaches the storage first.
  ask(now, "", taken_now);
  res = taken.later->WaitSent();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), taken_now.status);
  EXPECT_EQ(res->body(), taken_now.body);
  EXPECT_EQ((*res)[http::bh::field::content_type], taken_now.header[http::bh::field::content_type]);
  // Past the write's own time-out, the store still silent.
  http::testing::LaterRecorder slow;
  ask(later, "?timeout=5s", slow);
  EXPECT_FALSE(slow.later->sent());
  // The write at index 2 is not released, so the clock is what ends it. No wait for a timer is
  // needed before the step, unlike with a handler on another thread: ask has returned, and the
  // deadline was set during it.
  clock.Step(std::chrono::seconds(5));
  res = slow.later->WaitSent();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 504);
  EXPECT_EQ(Str(Json(res->body()), {"message"}), "Timeout: request did not complete within allowed duration");
  // Where the answer's holder keeps a timer for its own deadline, the
  // write's time-out goes on it: no timer of the write's, the same 504.
  http::testing::LaterRecorder kept;
  // Has to be said before the request is served, because the handler settles where its deadline
  // goes while it runs.
  kept.later->KeepDeadlines();
  ask(later, "?timeout=5s", kept);
  auto [due, expire] = kept.later->Kept();
  ASSERT_TRUE(expire) << "the write kept a timer of its own";
  EXPECT_EQ(due, clock.SteadyNow() + std::chrono::seconds(5));
  // The clock is now at the deadline and still nothing is sent, which shows that the write has no
  // timer of its own. The answer comes when the holder calls expire.
  clock.Step(std::chrono::seconds(5));
  EXPECT_FALSE(kept.later->sent());
  expire();
  res = kept.later->WaitSent();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 504);
  EXPECT_EQ(Str(Json(res->body()), {"message"}), "Timeout: request did not complete within allowed duration");
  // Four creates went through the held storage: the made one, the refused one and the two that
  // timed out. Those that ended by their deadline still count, and the direct handler does not
  // appear here.
  EXPECT_EQ(held->held(), 4u);
}

// An update, a patch, a delete and a collection delete whose answers are
// made later return from their handlers before the store answered, and
// answer what they answer on the request's thread: the stored state, the
// storage's refusal, the write's own time-out at its deadline.
TEST_F(HandlersTest, UpdatePatchAndDeleteAnsweredLaterAnswerAsOnTheirThread) {
  base::clock::FakeClock clock;
  scope_.Clock = &clock;
  auto held = std::make_shared<HeldWrites>(pods_);
  const std::string kUpdated =
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"foo","labels":{"v":"2"}},"spec":{"containers":[{"name":"c","image":"y"}]}})";
  // later and now are the same handler built over the held writes and over the plain storage. Both
  // requests of a row go to both handlers. The refusals are a resource version that is not the
  // stored one, a patch that renames the pod and a name that is not stored.
  const struct {
    const char* name;
    http::Handler later, now;
    Req req;
    Req refused;  // by the storage
  } cases[] = {
      {"update", UpdateResource(held, scope_, scope_.Typer, nullptr), UpdateResource(pods_, scope_, scope_.Typer, nullptr),
       {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kUpdated,
        .content_type = "application/json"},
       {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo",
        .body = R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"foo","resourceVersion":"999"},"spec":{"containers":[{"name":"c","image":"y"}]}})",
        .content_type = "application/json"}},
      {"patch", PatchResource(held, scope_, nullptr, scope_.Convertor),
       PatchResource(pods_, scope_, nullptr, scope_.Convertor),
       {.method = "PATCH", .target = "/api/v1/namespaces/default/pods/foo",
        .body = R"({"metadata":{"labels":{"v":"3"}}})", .content_type = "application/merge-patch+json"},
       {.method = "PATCH", .target = "/api/v1/namespaces/default/pods/foo",
        .body = R"({"metadata":{"name":"bar"}})", .content_type = "application/merge-patch+json"}},
      {"delete", DeleteResource(held, true, scope_, nullptr), DeleteResource(pods_, true, scope_, nullptr),
       {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo"},
       {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/missing"}},
      // (A collection delete is refused by no storage here: the second
      // deletes an empty collection.)
      {"deletecollection", DeleteCollection(held, true, scope_, nullptr), DeleteCollection(pods_, true, scope_, nullptr),
       {.method = "DELETE", .target = "/api/v1/namespaces/default/pods"},
       {.method = "DELETE", .target = "/api/v1/namespaces/other/pods"}},
  };
  // Index of the next held write over the whole table. The timed-out write at the end of each case
  // is counted too; without that, the next case would release a write that is already over and
  // wait for an answer to its own in vain.
  size_t writes = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ask = [&](const http::Handler& h, Req r, const std::string& query, auto& w) {
      r.target += query;
      http::ServerRequest req = MakeRequest(r);
      h(req, w);
    };
    // On the same stored pod, answered later, then on the thread.
    for (const Req& r : {tc.req, tc.refused}) {
      // Put anew for each request, because an update changes the pod and a delete removes it;
      // without a fresh one the second handler would start from a different state.
      pods_->Put("default", MakePod("foo"));
      http::testing::LaterRecorder later;
      ask(tc.later, r, "", later);
      EXPECT_FALSE(later.Started());
      EXPECT_FALSE(later.later->sent()) << "answered before the store";
      held->Release(writes++);
      auto res = later.later->WaitSent();
      // The later answer has been waited for first, so the held write cannot act on the pod that
      // is stored here for the direct handler.
      pods_->Put("default", MakePod("foo"));
      http::ResponseRecorder now;
      ask(tc.now, r, "", now);
      ASSERT_TRUE(res) << "never answered";
      EXPECT_EQ(res->result_int(), now.status) << res->body();
      // The fake numbers each pod it is given anew.
      auto unnumbered = [](std::string body) {
        // Cuts name and value of the two fields out of both bodies. The commas around them stay
        // behind, but do so in both alike, so the texts can still be compared though they are no
        // longer valid JSON.
        return std::regex_replace(body, std::regex(R"re("(uid|resourceVersion)":"[^"]*")re"), "");
      };
      EXPECT_EQ(unnumbered(res->body()), unnumbered(now.body));
      EXPECT_EQ((*res)[http::bh::field::content_type], now.header[http::bh::field::content_type]);
    }
    // Past the write's own time-out, the store still silent.
    http::testing::LaterRecorder slow;
    ask(tc.later, tc.req, "?timeout=5s", slow);
    EXPECT_FALSE(slow.later->sent());
    // This write is not released, so nothing reaches the storage, and it does not matter whether
    // the requests above left the pod in place.
    clock.Step(std::chrono::seconds(5));
    auto res = slow.later->WaitSent();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 504);
    EXPECT_EQ(Str(Json(res->body()), {"message"}), "Timeout: request did not complete within allowed duration");
    ++writes;
  }
  // Three held writes for each of the four cases, 12 in all. A handler that asked the storage
  // twice for one request would make the count larger.
  EXPECT_EQ(held->held(), writes);
}

TEST(ParseTimeoutTest, DefaultsAndDurations) {
  using std::chrono::seconds;
  struct Case {
    std::string text;
    base::clock::Duration want;
  };
  // Text that is empty, no duration, zero, negative or without a unit gives the default of 30 s,
  // and parts add up: 1m30s is 60 + 30 = 90 s. The last two rows are valid but huge: 2562047h is
  // 9223369200 s, just under what 64 bits of nanoseconds hold. They are cut to half the maximum,
  // so that adding a time-out to the present time does not overflow.
  const std::vector<Case> cases = {
      {"", seconds(30)},        {"junk", seconds(30)},       {"1m30s", seconds(90)},
      {"1.5h", seconds(5400)},  {"250ms", std::chrono::milliseconds(250)},
      {"0", seconds(30)},       {"-5s", seconds(30)},        {"5", seconds(30)},
      {"2\xc2\xb5s", std::chrono::microseconds(2)},
      // Numbers past what a double holds, either way, read as no time-out.
      {std::string(400, '9') + "s", seconds(30)},
      {"0." + std::string(400, '0') + "1s", seconds(30)},
      // The longest there are, held to what the clock can add to its now.
      {"9223372036854775807ns", base::clock::Duration::max() / 2},
      {"2562047h", base::clock::Duration::max() / 2},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimeout(c.text), c.want) << c.text;
}

TEST_F(HandlersTest, UpdateAnswers200Or201AndChecksTheName) {
  auto h = UpdateResource(pods_, scope_, scope_.Typer, nullptr);
  auto w = Serve(h, {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kPodBody});
  EXPECT_EQ(w.status, 404) << w.body;
  // With this switch on the PUT that has just failed creates the pod (201), and the same PUT
  // repeated finds it and updates it (200).
  pods_->create_on_update = true;
  w = Serve(h, {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kPodBody});
  EXPECT_EQ(w.status, 201) << w.body;
  w = Serve(h, {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kPodBody});
  EXPECT_EQ(w.status, 200) << w.body;
  // The storage would still create on update, so a missing bar would not be a reason to fail: the
  // 400 comes from comparing the body's name with the one in the path.
  w = Serve(h, {.method = "PUT", .target = "/api/v1/namespaces/default/pods/bar", .body = kPodBody});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Str(Json(w.body), {"message"}), "the name of the object (foo) does not match the name on the URL (bar)");
  // The body leaves out kind and apiVersion and is still decoded as the route's kind, far enough
  // for its namespace to be compared with the request's.
  w = Serve(h, {.method = "PUT",
                .target = "/api/v1/namespaces/default/pods/foo",
                .body = R"({"metadata":{"name":"foo","namespace":"other"}})"});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Str(Json(w.body), {"message"}),
            "the namespace of the object (other) does not match the namespace on the request (default)");
  // A stale resource version is the storage's conflict.
  w = Serve(h, {.method = "PUT",
                .target = "/api/v1/namespaces/default/pods/foo",
                .body = R"({"metadata":{"name":"foo","resourceVersion":"1"}})"});
  EXPECT_EQ(w.status, 409) << w.body;
}

TEST_F(HandlersTest, DeleteCodesAndOptions) {
  auto h = DeleteResource(pods_, true, scope_, nullptr);
  auto w = Serve(h, {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo"});
  EXPECT_EQ(w.status, 404);

  pods_->Put("default", MakePod("foo"));
  // The request has no body, so the options are read from the query; the storage must receive the
  // 7.
  w = Serve(h, {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo?gracePeriodSeconds=7"});
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Str(Json(w.body), {"kind"}), "Pod");
  EXPECT_EQ(pods_->last_delete_options().GracePeriodSeconds, std::optional<int64_t>(7));

  // From here on the storage reports that the object was not deleted at once. That alone does not
  // change the code: the next delete still answers 200.
  pods_->delete_gracefully = true;
  pods_->Put("default", MakePod("foo"));
  w = Serve(h, {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo"});
  EXPECT_EQ(w.status, 200);
  // The same delete as before, apart from the body: orphanDependents false is what turns the 200
  // into 202.
  w = Serve(h, {.method = "DELETE",
                .target = "/api/v1/namespaces/default/pods/foo",
                .body = R"({"kind":"DeleteOptions","apiVersion":"v1","orphanDependents":false})",
                .content_type = "application/json"});
  EXPECT_EQ(w.status, 202) << w.body;
  w = Serve(h, {.method = "DELETE",
                .target = "/api/v1/namespaces/default/pods/foo",
                .body = R"({"orphanDependents":false})",
                .content_type = "text/plain"});
  EXPECT_EQ(w.status, 415);
  // A body that is not delete options is the client's error.
  for (const char* body : {R"({"gracePeriodSeconds":)", R"({"gracePeriodSeconds":"soon"})", "[1,2]",
                           R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"foo"}})"}) {
    // Four ways not to be delete options: JSON that is cut off, a text where a number belongs, a
    // list, and a well-formed object of another kind. The last one shows that a stated kind is
    // checked and not just the fields.
    w = Serve(h, {.method = "DELETE",
                  .target = "/api/v1/namespaces/default/pods/foo",
                  .body = body,
                  .content_type = "application/json"});
    EXPECT_EQ(w.status, 400) << body << ": " << w.body;
  }
}

// 202 only for an object the storage did not delete at once whose options
// keep its dependents; a route without options reads neither body nor query;
// a query that is not delete options is the client's error.
TEST_F(HandlersTest, DeleteOptionsOnlyWhereTheRouteTakesThem) {
  const std::string target = "/api/v1/namespaces/default/pods/foo";
  const std::string keep = R"({"kind":"DeleteOptions","apiVersion":"v1","orphanDependents":false})";
  // allows_options belongs to the route and graceful to the storage, and the code depends on the
  // two together with the body. grace is what the storage must have been told, where nullopt means
  // that no grace period reached it.
  struct Case {
    std::string what;
    bool allows_options, graceful;
    std::string query, body;
    int code;
    std::optional<int64_t> grace;
  };
  const std::vector<Case> cases = {
      {"deleted at once, dependents kept", true, false, "", keep, 200, std::nullopt},
      {"not deleted at once, dependents kept", true, true, "", keep, 202, std::nullopt},
      {"not deleted at once, no orphan choice", true, true, "?gracePeriodSeconds=5", "", 200, 5},
      {"unparsable query", true, false, "?gracePeriodSeconds=soon", "", 400, std::nullopt},
      {"route without options: query ignored", false, false, "?gracePeriodSeconds=5", "", 200, std::nullopt},
      {"route without options: body ignored", false, true, "", keep, 200, std::nullopt},
      {"route without options: junk body ignored", false, false, "", "[1,2]", 200, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pods_->delete_gracefully = c.graceful;
    pods_->Put("default", MakePod("foo"));
    // Built anew for each row, because allows_options is fixed when the handler is made.
    auto h = DeleteResource(pods_, c.allows_options, scope_, nullptr);
    auto w = Serve(h, {.method = "DELETE", .target = target + c.query, .body = c.body,
                       .content_type = c.body.empty() ? "" : "application/json"});
    EXPECT_EQ(w.status, c.code) << w.body;
    // A refused request does not get to the storage, whose last options are then those of the row
    // before. After the row with 5 seconds comes the unparsable query, and comparing there would
    // find that 5 and not nullopt.
    if (c.code == 400) continue;
    EXPECT_EQ(pods_->last_delete_options().GracePeriodSeconds, c.grace);
  }
}

TEST_F(HandlersTest, ASlowDeleteIsTracedUnderItsOwnName) {
  base::InitLogging();
  base::clock::FakeClock clock;
  scope_.Clock = &clock;
  pods_->before_write = [&clock](const request::Context&) { clock.Step(std::chrono::seconds(1)); };  // past the 500 ms threshold
  // The pod has to exist, or the delete would answer 404 in place of the 200 checked below.
  pods_->Put("default", MakePod("foo"));
  auto h = DeleteResource(pods_, true, scope_, nullptr);
  ::testing::internal::CaptureStderr();
  auto w = Serve(h, {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(log.find("Trace \"Delete /api/v1/namespaces/default/pods/foo\""), std::string::npos) << log;
  // The two positions are first checked against npos and then compared. npos is the largest
  // size_t, so if the second text were absent the comparison alone would still hold.
  auto about = log.find("About do delete object from database");
  auto done = log.find("Object deleted from database");
  EXPECT_NE(about, std::string::npos) << log;
  EXPECT_NE(done, std::string::npos) << log;
  EXPECT_LT(about, done) << log;
}

TEST_F(HandlersTest, ASlowUpdateIsTracedStepByStep) {
  pods_->Put("default", MakePod("foo"));
  // The pod is stored beforehand so that this is an update of an existing object; the storage does
  // not create on update by default.
  auto [w, log] = ServeSlowWrite([&] { return UpdateResource(pods_, scope_, scope_.Typer, nullptr); },
                                 {.method = "PUT", .target = "/api/v1/namespaces/default/pods/foo", .body = kPodBody});
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(log.find("Trace \"Update /api/v1/namespaces/default/pods/foo\""), std::string::npos) << log;
  ExpectStepsInOrder(log, {"About to convert to expected version", "Conversion done",
                           "About to store object in database", "Object stored in database", "Self-link added"});
}

TEST_F(HandlersTest, ASlowCreateIsTracedStepByStep) {
  // Goes through the same steps as an update. The trace is titled with the collection's path,
  // because a create takes the name from the body and the URL does not have it.
  auto [w, log] = ServeSlowWrite([&] { return CreateResource(pods_, scope_, scope_.Typer, nullptr); },
                                 {.method = "POST", .target = "/api/v1/namespaces/default/pods", .body = kPodBody});
  EXPECT_EQ(w.status, 201) << w.body;
  EXPECT_NE(log.find("Trace \"Create /api/v1/namespaces/default/pods\""), std::string::npos) << log;
  ExpectStepsInOrder(log, {"About to convert to expected version", "Conversion done",
                           "About to store object in database", "Object stored in database", "Self-link added"});
}

// A GET whose answer is a byte stream (a container's log).
class FakeLog final : public rest::StreamingGetter {
 public:
  // The clock is optional: when one is given, opening the stream costs a second of it, and without
  // one it costs nothing.
  explicit FakeLog(base::clock::FakeClock* clock = nullptr) : clock_(clock) {}
  ObjectPtr New() const override { return MakePod(""); }
  rest::OptionsSpec NewGetOptions() const override { return {nullptr, false, ""}; }
  // Fails on purpose: the tests that expect the log's text can pass only if the handler asks for
  // the stream and not for the object.
  ObjectResult Get(const request::Context&, const std::string&, const ObjectPtr&) const override {
    return {nullptr, BadRequest("streamed only")};
  }
  std::pair<std::shared_ptr<rest::ResourceStreamer>, Error> GetStream(const request::Context&, const std::string&,
                                                                      const ObjectPtr&) const override {
    // The second passes while the storage is being asked, which takes the request beyond the trace
    // threshold of 500 ms.
    if (clock_) clock_->Step(std::chrono::seconds(1));
    struct Text final : rest::ResourceStreamer {
      // Makes a new reader at each call, so the streamer has no position of its own to keep.
      rest::StreamResult InputStream(const std::string&, const std::string&) override {
        rest::StreamResult r;
        r.stream = std::make_unique<machinery::util::framer::StringReader>("line 1\n");
        r.content_type = "text/plain";
        return r;
      }
    };
    return {std::make_shared<Text>(), Error()};
  }

 private:
  base::clock::FakeClock* clock_;
};

// A stream stands in for the object, so the Accept header is held to the
// route's media types all the same.
TEST_F(HandlersTest, StreamedGetsAnswer406ForAnUnmetAccept) {
  auto h = GetResourceWithOptions(std::make_shared<FakeLog>(), scope_, true);
  struct Case {
    std::string accept;
    int code;
  } cases[] = {{"", 200}, {"*/*", 200}, {"application/json, */*", 200}, {"text/html", 406}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    auto w = Serve(h, {.target = "/api/v1/namespaces/default/pods/foo/log", .accept = c.accept});
    EXPECT_EQ(w.status, c.code) << w.body;
    // An accepted request gets the raw text of the log; a refused one gets a JSON Status, which
    // Str can read.
    if (c.code == 200) {
      EXPECT_EQ(w.body, "line 1\n");
    } else {
      EXPECT_EQ(Str(Json(w.body), {"reason"}), "NotAcceptable") << w.body;
    }
  }
}

TEST_F(HandlersTest, ASlowStreamedGetIsTracedStepByStep) {
  base::InitLogging();
  base::clock::FakeClock clock;
  scope_.Clock = &clock;
  // The scope and the storage share one clock, so the second that the storage lets pass is the
  // time that the handler's trace measures.
  auto h = GetResourceWithOptions(std::make_shared<FakeLog>(&clock), scope_, true);
  ::testing::internal::CaptureStderr();
  auto w = Serve(h, {.target = "/api/v1/namespaces/default/pods/foo/log"});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 200) << w.body;
  ExpectStepsInOrder(log, {"About to process Get options", "About to Get from storage", "About to stream a response"});
}

// A stream over a WebSocket takes the Origins the route takes for its
// watches: its own host and the listed ones.
TEST_F(HandlersTest, AStreamedGetOverAWebSocketTakesTheRoutesOrigins) {
  scope_.AllowedWebSocketOrigins = {"https://dash.example"};
  auto h = GetResourceWithOptions(std::make_shared<FakeLog>(), scope_, true);
  // This test needs a real connection, since the answer switches protocols. The lambda puts the
  // path of the log route in place of the one the client sends and then hands over to the handler.
  http::testing::TestServer server([&](http::ServerRequest& r, http::ResponseWriter& w) {
    r.path = "/api/v1/namespaces/default/pods/foo/log";  // the client asks for /ws
    h(r, w);
  });
  ASSERT_TRUE(server.error.ok());
  // Cuts at the last colon, so the port comes out right even if the address part contains colons
  // itself, as in [::1]:8080.
  const std::string port = server.addr.substr(server.addr.rfind(':') + 1);
  // The accepted origins receive two binary frames, an empty one and then the log's line, which is
  // why the client is told to receive twice. The refused ones get a 403 before the protocol is
  // switched.
  struct Case {
    std::string origin, want;
  } cases[] = {
      {"same", "status 101 binary.cvz.internal\nbin \nbin 6c696e6520310a\n"},
      {"https://dash.example", "status 101 binary.cvz.internal\nbin \nbin 6c696e6520310a\n"},
      {"https://evil.example", "status 403 -\n"},
      {"-", "status 403 -\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::wsstream::testing::RunClient(port, "binary.cvz.internal", c.origin, "recv recv"), c.want)
        << c.origin;
  }
}

TEST_F(HandlersTest, DeleteCollectionAnswersTheDeletedList) {
  pods_->Put("default", MakePod("a"));
  // Lies in another namespace and must survive: deleting a collection stays inside the namespace
  // of the URL.
  pods_->Put("other", MakePod("b"));
  auto h = DeleteCollection(pods_, true, scope_, nullptr);
  auto w = Serve(h, {.method = "DELETE", .target = "/api/v1/namespaces/default/pods?gracePeriodSeconds=3"});
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"kind"}), "PodList");
  EXPECT_EQ(v.Find("items")->as_list().size(), 1u);
  EXPECT_FALSE(pods_->Stored("default", "a"));
  EXPECT_TRUE(pods_->Stored("other", "b"));
  // Delete options come only from a body here.
  EXPECT_EQ(pods_->last_delete_options().GracePeriodSeconds, std::nullopt);
}

// Storages that delete and answer nothing.
struct SilentDeleter final : rest::GracefulDeleter, rest::CollectionDeleter {
  // No object, deleted at once, no error: a success that leaves the handler without anything to
  // send.
  rest::DeleteResult Delete(const rest::Context&, const std::string&, const metav1::DeleteOptions*) const override {
    return {nullptr, true, {}};
  }
  ObjectResult DeleteCollection(const rest::Context&, const metav1::DeleteOptions*,
                                const rest::metainternalversion::ListOptions*) const override {
    return {nullptr, {}};
  }
};

TEST_F(HandlersTest, DeletesAnswerASuccessStatusWhenTheStorageAnswersNothing) {
  auto silent = std::make_shared<SilentDeleter>();
  // With no object to answer, the handler builds a Status from the request and the route. Its
  // details name the route's kind, Pod, whereas the storage's not-found errors name the resource,
  // pods.
  auto w = Serve(DeleteResource(silent, true, scope_, nullptr),
                 {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo"});
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"kind"}), "Status");
  EXPECT_EQ(Str(v, {"status"}), "Success");
  EXPECT_EQ(Str(v, {"details", "name"}), "foo");
  EXPECT_EQ(Str(v, {"details", "kind"}), "Pod");
  EXPECT_NE(w.body.find("\"code\":200"), std::string::npos) << w.body;

  w = Serve(DeleteCollection(silent, true, scope_, nullptr),
            {.method = "DELETE", .target = "/api/v1/namespaces/default/pods"});
  ASSERT_EQ(w.status, 200) << w.body;
  v = Json(w.body);
  EXPECT_EQ(Str(v, {"status"}), "Success");
  EXPECT_EQ(Str(v, {"details", "kind"}), "Pod");
  // A collection has no single name, so the field is left out and not written as an empty text.
  EXPECT_EQ(Str(v, {"details", "name"}), "<absent>") << w.body;

  // Orphaning refused of an object deleted at once: nothing is left to wait for.
  pods_->Put("default", MakePod("foo"));
  w = Serve(DeleteResource(pods_, true, scope_, nullptr),
            {.method = "DELETE", .target = "/api/v1/namespaces/default/pods/foo",
             .body = R"({"orphanDependents":false})", .content_type = "application/json"});
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_FALSE(pods_->Stored("default", "foo"));
}

TEST_F(HandlersTest, DeleteCollectionConvertsTheFieldSelectorsLabels) {
  auto h = DeleteCollection(pods_, true, scope_, nullptr);
  // The selector enters as spec.host=n1 and must reach the storage as spec.nodeName=n1. The
  // storage compares by the converted name, so an unconverted label would not select what the
  // client meant.
  auto w = Serve(h, {.method = "DELETE", .target = "/api/v1/namespaces/default/pods?fieldSelector=spec.host%3Dn1"});
  ASSERT_EQ(w.status, 200) << w.body;
  ASSERT_TRUE(pods_->last_list_options().FieldSelector);
  EXPECT_EQ(pods_->last_list_options().FieldSelector->String(), "spec.nodeName=n1");
  // Taken before the refused request, so the comparison below proves that the storage was not
  // asked. This matters more than for a list: a selector that was merely dropped would delete the
  // whole collection.
  size_t calls = pods_->Calls().size();
  w = Serve(h, {.method = "DELETE", .target = "/api/v1/namespaces/default/pods?fieldSelector=nonsense%3Da"});
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_NE(Str(Json(w.body), {"message"}).find("nonsense"), std::string::npos) << w.body;
  EXPECT_EQ(pods_->Calls().size(), calls);
}

TEST_F(HandlersTest, AlternativeFormsByAccept) {
  pods_->Put("default", MakePod("a"));
  auto get = GetResource(pods_, nullptr, scope_);
  auto list = ListResource(pods_, nullptr, scope_, false, std::chrono::seconds(0));
  // Completes an Accept value: as names the form, and g and v the group and version in which it is
  // defined.
  const std::string meta = ";g=meta.cvz.internal;v=v1alpha1";
  auto w = Serve(get, {.target = "/api/v1/namespaces/default/pods/a",
                       .accept = "application/json;as=PartialObjectMetadata" + meta});
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"kind"}), "PartialObjectMetadata");
  EXPECT_EQ(Str(v, {"apiVersion"}), "meta.cvz.internal/v1alpha1");
  EXPECT_EQ(Str(v, {"metadata", "name"}), "a");
  // The answer holds the metadata alone; a spec here would mean that the whole pod was sent under
  // another kind.
  EXPECT_EQ(v.Find("spec"), nullptr);

  w = Serve(list, {.target = "/api/v1/namespaces/default/pods",
                   .accept = "application/json;as=PartialObjectMetadataList" + meta});
  ASSERT_EQ(w.status, 200) << w.body;
  v = Json(w.body);
  EXPECT_EQ(Str(v, {"kind"}), "PartialObjectMetadataList");
  ASSERT_EQ(v.Find("items")->as_list().size(), 1u);
  // The items are converted as well and carry their own kind, not just the list around them.
  EXPECT_EQ(Str(v.Find("items")->as_list()[0], {"kind"}), "PartialObjectMetadata");

  // The form is one that the route offers, so it passes negotiation; it is refused because the
  // result is a single object.
  w = Serve(get, {.target = "/api/v1/namespaces/default/pods/a",
                  .accept = "application/json;as=PartialObjectMetadataList" + meta});
  EXPECT_EQ(w.status, 406);
  EXPECT_NE(Str(Json(w.body), {"message"}).find("is not a list"), std::string::npos) << w.body;
  // No table convertor, and another version of the meta group: refused in
  // negotiation.
  w = Serve(get, {.target = "/api/v1/namespaces/default/pods/a", .accept = "application/json;as=Table" + meta});
  EXPECT_EQ(w.status, 406);
  w = Serve(get, {.target = "/api/v1/namespaces/default/pods/a",
                  .accept = "application/json;as=PartialObjectMetadata;g=meta.cvz.internal;v=v1beta1"});
  EXPECT_EQ(w.status, 406);
  // An error is answered with its own code to a client that asked for a form
  // the route allows, not with 406.
  w = Serve(get, {.target = "/api/v1/namespaces/default/pods/missing",
                  .accept = "application/json;as=PartialObjectMetadata" + meta});
  EXPECT_EQ(w.status, 404) << w.body;
  EXPECT_EQ(Str(Json(w.body), {"reason"}), "NotFound");
}

// Forms that do not fit the result, an empty list, and Accept parameters
// that name no form of the meta group.
TEST_F(HandlersTest, AlternativeFormsOfListsAndUnknownGroups) {
  auto get = GetResource(pods_, nullptr, scope_);
  auto list = ListResource(pods_, nullptr, scope_, false, std::chrono::seconds(0));
  const std::string meta = ";g=meta.cvz.internal;v=v1alpha1";
  auto w = Serve(list, {.target = "/api/v1/namespaces/default/pods",
                        .accept = "application/json;as=PartialObjectMetadataList" + meta});
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w.body);
  EXPECT_EQ(Str(v, {"kind"}), "PartialObjectMetadataList");
  const auto* items = v.Find("items");
  // Left out, null or an empty array are all taken here. A plain PodList is held to more: its
  // empty items must be an array.
  EXPECT_TRUE(items == nullptr || items->is_null() || items->as_list().empty()) << w.body;

  pods_->Put("default", MakePod("a"));
  w = Serve(list, {.target = "/api/v1/namespaces/default/pods",
                   .accept = "application/json;as=PartialObjectMetadata" + meta});
  EXPECT_EQ(w.status, 406) << w.body;
  v = Json(w.body);
  EXPECT_EQ(Str(v, {"reason"}), "NotAcceptable");
  // The comparison stops at the opening parenthesis, so the type that the message names behind it
  // is left open.
  EXPECT_TRUE(Str(v, {"message"}).starts_with("you requested PartialObjectMetadata, but the requested object is a list ("))
      << w.body;

  w = Serve(get, {.target = "/api/v1/namespaces/default/pods/a",
                  .accept = "application/json;as=PartialObjectMetadataList" + meta});
  EXPECT_EQ(w.status, 406) << w.body;
  EXPECT_TRUE(Str(Json(w.body), {"message"})
                  .starts_with("you requested PartialObjectMetadataList, but the requested object is not a list ("))
      << w.body;

  // Each entry has one parameter that does not match an offered form: the group, then the version,
  // then the form itself. Such a request is refused and not answered with the plain object.
  for (const char* accept : {"application/json;as=PartialObjectMetadata;g=meta;v=v1alpha1",
                             "application/json;as=PartialObjectMetadataList;g=meta.cvz.internal;v=v1beta1",
                             "application/json;as=Pod;g=meta.cvz.internal;v=v1alpha1"}) {
    w = Serve(get, {.target = "/api/v1/namespaces/default/pods/a", .accept = accept});
    EXPECT_EQ(w.status, 406) << accept << ": " << w.body;
  }
}

TEST(SummarizeDataTest, Forms) {
  // The brace and 30 letters make 31 bytes. The text is not valid JSON and is still described as a
  // JSON body, so the form is chosen without parsing it. None of the three answers repeats the
  // data.
  EXPECT_EQ(SummarizeData(""), "<empty>");
  EXPECT_EQ(SummarizeData("{" + std::string(30, 'a')), "a JSON body of 31 bytes");
  EXPECT_EQ(SummarizeData("\x01\xff"), "a body of 2 bytes");
}

// What content negotiation may offer for a route: the metadata group's
// forms (a table only where the route converts to one), its own server
// version, and watch streams.
TEST(RequestScopeTest, EndpointRestrictions) {
  RequestScope scope = testing::PodScope();
  // This is v1, yet the table below has the alternative forms offered in v1alpha1 and refused in
  // v1: the version of the server's own metadata types and that of the forms are separate matters.
  scope.MetaGroupVersion = runtime::GroupVersion("meta.cvz.internal", "v1");
  scope.TableConvertor = nullptr;
  // The two flags are the expected answers without and with a table convertor. They differ in the
  // first row alone: the convertor adds the Table form and nothing else.
  struct Case {
    GroupVersionKind kind;
    bool without_table, with_table;
  };
  const std::vector<Case> cases = {
      {{"meta.cvz.internal", "v1alpha1", "Table"}, false, true},
      {{"meta.cvz.internal", "v1alpha1", "PartialObjectMetadata"}, true, true},
      {{"meta.cvz.internal", "v1alpha1", "PartialObjectMetadataList"}, true, true},
      {{"meta.cvz.internal", "v1alpha1", "Pod"}, false, false},
      {{"meta.cvz.internal", "v1", "Table"}, false, false},
      {{"meta.cvz.internal", "v1", "PartialObjectMetadata"}, false, false},
      {{"other.cvz.internal", "v1alpha1", "Table"}, false, false},
      {{"", "v1alpha1", "PartialObjectMetadata"}, false, false},
  };
  // Copied after the settings above, so the two scopes differ in nothing but the table convertor.
  RequestScope tables = scope;
  tables.TableConvertor = std::make_shared<const registry::rest::DefaultTableConvertor>(
      registry::rest::QualifiedResource{"", "pods"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.String());
    EXPECT_EQ(scope.AllowsConversion(c.kind), c.without_table);
    EXPECT_EQ(tables.AllowsConversion(c.kind), c.with_table);
  }
  // The version that is allowed is that of MetaGroupVersion. The forms' v1alpha1 does not count
  // here, and an empty version is not taken as a default.
  EXPECT_TRUE(scope.AllowsServerVersion("v1"));
  EXPECT_FALSE(scope.AllowsServerVersion("v1alpha1"));
  EXPECT_FALSE(scope.AllowsServerVersion(""));
  // The name is compared exactly: another letter case and the empty text are both refused.
  EXPECT_TRUE(scope.AllowsStreamSchema("watch"));
  EXPECT_FALSE(scope.AllowsStreamSchema("Watch"));
  EXPECT_FALSE(scope.AllowsStreamSchema(""));
}

TEST(ContextBasedNamingTest, LinksEscapeSegments) {
  ContextBasedNaming n;
  n.SelfLinkPathPrefix = "/api/v1/namespaces/";
  request::RequestInfo info;
  info.Resource = "pods";
  auto pod = MakePod("a b/c", "ns");
  // The link is the prefix, the namespace, the resource and the name. The name is escaped as one
  // segment, the space as + and the slash as %2F, so the slash in it does not add a level to the
  // path.
  EXPECT_EQ(*n.GenerateLink(info, *pod), "/api/v1/namespaces/ns/pods/a+b%2Fc");
  n.ClusterScoped = true;
  n.SelfLinkPathPrefix = "/api/v1/nodes/";
  n.SelfLinkPathSuffix = "/status";
  // For a cluster-scoped kind the name follows the prefix directly. Namespace and resource are set
  // here and still do not appear, so the prefix has to contain the resource itself.
  EXPECT_EQ(*n.GenerateLink(info, *pod), "/api/v1/nodes/a+b%2Fc/status");
  // Nameless: the request's name, or no link at all.
  auto nameless = MakePod("");
  // An object without a name borrows the one in the request, and with neither there is no link to
  // make.
  info.Name = "x";
  EXPECT_EQ(*n.GenerateLink(info, *nameless), "/api/v1/nodes/x/status");
  info.Name = "";
  EXPECT_FALSE(n.GenerateLink(info, *nameless).ok());
  EXPECT_FALSE(SetSelfLink(*nameless, info, n));
}

// A list gets the request's path as its link and each item its own,
// whether its items are typed records (linked in place) or nested maps;
// a nameless item keeps what it had. A non-list is left alone.
TEST(SetListSelfLinkTest, LinksTheListAndEachItemOfEitherShape) {
  namespace unstructured = machinery::apis::meta::v1::unstructured;
  ContextBasedNaming n;
  n.SelfLinkPathPrefix = "/api/v1/namespaces/";
  auto info = std::make_shared<request::RequestInfo>();
  info->Resource = "pods";
  info->Namespace = "default";
  // The request information travels in the context; the last part of the test passes an empty
  // context to see what happens without it.
  const request::Context ctx = request::WithRequestInfo(request::Context(), info);
  // The query must not turn up in the list's link, which is the path alone.
  http::ServerRequest req = MakeRequest({.target = "/api/v1/namespaces/default/pods?limit=5"});
  const std::string link = "/api/v1/namespaces/default/pods";

  pkg::api::PodList typed;
  // Three kinds of item: one without a namespace, which takes the request's, one from another
  // namespace with a space in its name, and one without a name.
  for (auto [name, ns] : {std::pair{"a", ""}, {"b c", "other"}, {"", ""}}) {
    typed.Items.push_back(*MakePod(name, ns)->As<pkg::api::Pod>());
  }
  // A marker: if the nameless item were given a link, or had its own cleared, this text would be
  // gone.
  typed.Items[2].ObjectMeta.SelfLink = "kept";
  runtime::Object list = runtime::Object::From(std::move(typed));
  auto [count, err] = SetListSelfLink(list, ctx, req, n);
  EXPECT_FALSE(err) << err.Text();
  // Counts the items of the list, including the nameless one that received no link.
  EXPECT_EQ(count, 3);
  const auto& got = *list.As<pkg::api::PodList>();
  EXPECT_EQ(got.ListMeta.SelfLink, link);
  EXPECT_EQ(got.Items[0].ObjectMeta.SelfLink, link + "/a");
  EXPECT_EQ(got.Items[1].ObjectMeta.SelfLink, "/api/v1/namespaces/other/pods/b+c");
  EXPECT_EQ(got.Items[2].ObjectMeta.SelfLink, "kept");

  unstructured::UnstructuredList maps;
  for (const char* name : {"a", ""}) {
    unstructured::Unstructured u;
    u.SetName(name);
    maps.Items.push_back(std::move(u));
  }
  runtime::Object ulist = runtime::Object::From(std::move(maps));
  std::tie(count, err) = SetListSelfLink(ulist, ctx, req, n);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ulist.As<unstructured::UnstructuredList>()->GetSelfLink(), link);
  EXPECT_EQ(ulist.As<unstructured::UnstructuredList>()->Items[0].GetSelfLink(), link + "/a");
  // This item had no link to begin with, and being nameless it still has none.
  EXPECT_EQ(ulist.As<unstructured::UnstructuredList>()->Items[1].GetSelfLink(), "");

  auto pod = MakePod("a");
  // A single object is neither an error nor changed: the count is 0 and its own link stays empty.
  std::tie(count, err) = SetListSelfLink(*pod, ctx, req, n);
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pod->As<pkg::api::Pod>()->ObjectMeta.SelfLink, "");

  runtime::Object again = runtime::Object::From(pkg::api::PodList{});
  // Without request information there is nothing to build links from, so the call reports an error
  // and a count of 0.
  std::tie(count, err) = SetListSelfLink(again, request::Context(), req, n);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(err.Text(), "missing requestInfo");
}

// The work runs on the caller's thread under a context that ends with the
// request's, or at the write's own time-out; its answer is then the
// request's error, or 504, whatever the work made of the end.
TEST(FinishRequestTest, TheWorksContextEndsWithTheRequestOrAtTheTimeOut) {
  // The predicate is constantly false, so the wait ends only through the context. It then returns
  // an error of its own, and the checks below show that FinishRequest puts its own answer in place
  // of that error.
  auto wait_for_end = [](const request::Context& c) -> ObjectResult {
    base::Mutex mu;
    base::CondVar cv;
    base::MutexLock l(mu);
    cv.Wait(l, c.Done(), [] { return false; });
    return {nullptr, Error(base::Unavailable("the store stopped waiting"))};
  };
  {
    auto [ctx, cancel] = request::WithCancel(request::Context());
    // Cancels from another thread, possibly before the work has begun to wait; both orders must
    // end it. With the time-out an hour away, the cancellation is the sole thing that can.
    std::jthread canceller([&cancel = cancel] { cancel(); });
    auto r = FinishRequest(std::chrono::hours(1), wait_for_end, base::clock::RealClock::Get(), ctx);
    EXPECT_TRUE(base::Is(r.second.ToStatus(), request::kCanceled)) << r.second.Text();
  }
  base::clock::FakeClock clock;
  // Moves the clock once FinishRequest has set its timer; moved earlier, the deadline would start
  // from the later time and not be reached. 31 s is just past the 30 s allowed.
  std::jthread mover([&clock] {
    clock.BlockUntilWaiters(1);
    clock.Step(std::chrono::seconds(31));
  });
  auto r = FinishRequest(std::chrono::seconds(30), wait_for_end, clock);
  EXPECT_EQ(machinery::api::errors::ReasonForError(r.second), "Timeout") << r.second.Text();
  EXPECT_EQ(r.first, nullptr);
}

// On the real clock the thread's watch keeps a write's deadline: a short
// time-out after a long one on the same thread still ends its work in
// time, and so does a write inside another's work (a timer of its own).
TEST(FinishRequestTest, TheThreadsWatchEndsEachWriteAtItsOwnTimeOut) {
  // The wait has a real limit of 60 s, so a deadline that is not kept gives a failed check and not
  // a hung test. Asking whether the context has ended tells the two cases apart.
  auto wait_for_end = [](const request::Context& c) -> ObjectResult {
    base::Mutex mu;
    base::CondVar cv;
    base::MutexLock l(mu);
    (void)cv.WaitFor(l, c.Done(), std::chrono::seconds(60), [] { return false; });
    if (c.Done().stop_requested()) return {nullptr, Error(base::Unavailable("the store stopped waiting"))};
    return {nullptr, Error(base::Internal("the context did not end"))};
  };
  auto& clock = base::clock::RealClock::Get();
  auto quick = [](const request::Context&) -> ObjectResult { return {MakePod("a"), Error()}; };
  // The work returns at once, but the thread's watch stays set for the far deadline. The short
  // writes that follow must bring it forward, or they would wait for the hour.
  ASSERT_FALSE(FinishRequest(std::chrono::hours(1), quick, clock).second);  // arms the watch an hour out
  // The second round begins with a watch that has already fired once on this thread, so firing
  // must not use it up.
  for (int i = 0; i < 2; ++i) {
    auto r = FinishRequest(std::chrono::milliseconds(50), wait_for_end, clock);
    EXPECT_EQ(machinery::api::errors::ReasonForError(r.second), "Timeout") << r.second.Text();
  }
  auto outer = FinishRequest(
      std::chrono::hours(1),
      [&](const request::Context& c) -> ObjectResult {
        // A write inside another one, on the same thread and under the outer context. Its 50 ms
        // run out while the outer write has an hour left, and the outer one must still finish
        // without error.
        auto inner = FinishRequest(std::chrono::milliseconds(50), wait_for_end, clock, c);
        EXPECT_EQ(machinery::api::errors::ReasonForError(inner.second), "Timeout") << inner.second.Text();
        return quick(c);
      },
      clock);
  EXPECT_FALSE(outer.second) << outer.second.Text();
  // The hour-long watch expired nothing meanwhile.
  auto after = FinishRequest(std::chrono::hours(1), quick, clock);
  EXPECT_FALSE(after.second) << after.second.Text();
}

// One thread a write: the work runs on the request's own thread, which
// leaves its pool's budget while it runs, so a write waiting for the store
// leaves the pool's one thread to the next request.
TEST(FinishRequestTest, TheWorkRunsOnTheRequestsThreadOutsideItsPoolsBudget) {
  // The pool may have one thread, and the request below occupies it. A second task can run only if
  // FinishRequest takes that thread out of the budget while the work is going on.
  base::WorkerPool pool(base::WorkerPool::Options{.keep = 0, .max_threads = 1});
  base::Notification next_ran, done;
  ASSERT_TRUE(pool.TrySubmit([&] {
    const auto request_thread = std::this_thread::get_id();
    auto r = FinishRequest(std::chrono::seconds(30), [&](const request::Context&) -> ObjectResult {
      EXPECT_EQ(std::this_thread::get_id(), request_thread);
      // Submitted from inside the work, and waited for right after: if the waiting thread still
      // counted against the pool, the task would be refused or this wait would not end.
      EXPECT_TRUE(pool.TrySubmit([&] { next_ran.Notify(); }));
      next_ran.Wait();  // the store's answer
      return {nullptr, Error()};
    }, base::clock::RealClock::Get());
    EXPECT_FALSE(r.second);
    done.Notify();
  }));
  // The task refers to the pool and to both notifications, which are locals here, so the test
  // stays until the task has finished with them.
  done.Wait();
}

TEST(FinishRequestTest, StatusResultsAndCrashes) {
  auto& clock = base::clock::RealClock::Get();
  metav1::Status ok;
  // A Status that says Success is an ordinary result and must not be taken for an error just
  // because of its type.
  ok.Status_ = "Success";
  auto r = FinishRequest(std::chrono::seconds(30), [&](const request::Context&) {
    return ObjectResult{std::make_shared<runtime::Object>(runtime::Object::From(ok)), Error()};
  }, clock);
  EXPECT_FALSE(r.second);
  // A Status that says Failure, returned as an object and without an error, comes back as the
  // error, with the reason kept: IsConflict recognises it.
  metav1::Status bad;
  bad.Status_ = "Failure";
  bad.Code = 409;
  bad.Reason = "Conflict";
  r = FinishRequest(std::chrono::seconds(30), [&](const request::Context&) {
    return ObjectResult{std::make_shared<runtime::Object>(runtime::Object::From(bad)), Error()};
  }, clock);
  EXPECT_TRUE(machinery::api::errors::IsConflict(r.second));
  // An exception from the work passes through to the caller and is not turned into an answer. The
  // work runs on the caller's thread, so the caller can catch it there.
  EXPECT_THROW(FinishRequest(std::chrono::seconds(30),
                             [](const request::Context&) -> ObjectResult { throw std::runtime_error("x"); }, clock),
               std::runtime_error);
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
