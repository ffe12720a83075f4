/*
 * Tests PATCH at three depths: whole requests through the handler, the two patch functions called
 * directly, and the JSON patch operations on bare documents. The PatchTest fixture holds a fake
 * pod store with one pod, "foo", and sends requests against it; tests then look at the answer, the
 * stored pod and the number of updates the store was asked for. Conflicts are staged with a hook
 * that changes the pod right after the store reads it. The JSON patch tests need no fixture and
 * compare exact output or exact error text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/log_capture.h"

#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/reflect/value.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/types.h"
#include "server/apis/audit/types.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/handlers/jsonpatch.h"
#include "server/endpoints/handlers/patch_apply.h"
#include "server/endpoints/testing/pods.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace http = base::http;
using testing::MakePod;
using testing::MakeRequest;

// GoogleTest builds a new fixture for every test, so changes to the pod, the scope or the hooks do
// not leak from one test to the next. Within a test the state carries over from one Patch call to
// the next.
class PatchTest : public ::testing::Test {
 protected:
  PatchTest() { pods_->Put("default", MakePod("foo")); }
  http::ResponseRecorder Patch(const std::string& type, const std::string& body,
                               const std::string& target = "/api/v1/namespaces/default/pods/foo") {
    // The handler is built anew on every call, so a test can change scope_ between calls and have
    // the next request use it.
    auto h = PatchResource(pods_, scope_, nullptr, scope_.Convertor);
    http::ServerRequest req = MakeRequest({.method = "PATCH", .target = target, .body = body, .content_type = type});
    http::ResponseRecorder w;
    h(req, w);
    return w;
  }
  // Returns a copy, so a test can keep it while later patches change the store.
  pkg::api::Pod Stored() { return *pods_->Stored("default", "foo")->As<pkg::api::Pod>(); }
  // Counts the recorded calls that start with "update "; starts_with adds 0 or 1. A request that
  // is retried shows up here as more than one.
  int Updates() {
    int n = 0;
    for (const auto& c : pods_->Calls()) n += c.starts_with("update ");
    return n;
  }
  RequestScope scope_ = testing::PodScope();
  std::shared_ptr<testing::FakeStorage> pods_ = testing::PodStorage();
};

// The steps build on each other. The merge patch creates the labels map, which the JSON patch then
// needs as the parent of /metadata/labels/b; on a fresh pod that path fails with a missing
// "labels", as Refusals shows.
TEST_F(PatchTest, TheThreePatchTypes) {
  auto w = Patch("application/merge-patch+json; charset=utf-8", R"({"metadata":{"labels":{"a":"1"}}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("a"), "1");
  EXPECT_NE(w.body.find("\"selfLink\":\"/api/v1/namespaces/default/pods/foo\""), std::string::npos);

  // Both operations travel in one patch: one replaces a value inside a list by index, the other
  // adds a map key.
  w = Patch("application/json-patch+json",
            R"([{"op":"replace","path":"/spec/containers/0/image","value":"nginx"},
                {"op":"add","path":"/metadata/labels/b","value":"2"}])");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Stored().Spec.Containers.at(0).Image, "nginx");
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("b"), "2");

  // Containers merge by name: a strategic patch adds one instead of
  // replacing the list.
  w = Patch("application/strategic-merge-patch+json", R"({"spec":{"containers":[{"name":"d","image":"redis"}]}})");
  ASSERT_EQ(w.status, 200) << w.body;
  // The original container plus "d"; a merge patch would have left "d" alone.
  ASSERT_EQ(Stored().Spec.Containers.size(), 2u);
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("a"), "1");
}

// Controllers adopt and release objects with strategic patches of owner
// references: entries are told apart by uid.
TEST_F(PatchTest, OwnerReferencesMergeByUid) {
  const std::string type = "application/strategic-merge-patch+json";
  auto w = Patch(type, R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"RC","name":"a","uid":"u1"}]}})");
  ASSERT_EQ(w.status, 200) << w.body;
  w = Patch(type, R"({"metadata":{"ownerReferences":[{"apiVersion":"v1","kind":"RC","name":"b","uid":"u2"}]}})");
  ASSERT_EQ(w.status, 200) << w.body;
  // Names just the uid and one new field. It must land in the existing u1 entry, which keeps its
  // name "a", and must not add a third reference.
  w = Patch(type, R"({"metadata":{"ownerReferences":[{"uid":"u1","controller":true}]}})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto refs = Stored().ObjectMeta.OwnerReferences;
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Name, "a");
  ASSERT_TRUE(refs[0].Controller.has_value());
  EXPECT_TRUE(*refs[0].Controller);
  EXPECT_EQ(refs[1].Name, "b");

  // The $patch directive makes this entry an instruction: the reference with uid u1 goes and u2
  // stays.
  w = Patch(type, R"({"metadata":{"ownerReferences":[{"$patch":"delete","uid":"u1"}]}})");
  ASSERT_EQ(w.status, 200) << w.body;
  refs = Stored().ObjectMeta.OwnerReferences;
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].UID, "u2");
}

// A JSON patch that doubles the containers list thirty times.
std::string CopyBomb() {
  // Every copy appends the whole list to itself as one more element, so its text at least doubles.
  // Even from a single byte, 22 doublings give 4194304, past the 3145728 byte limit, so the thirty
  // operations cannot all complete.
  std::string ops = "[";
  for (int i = 0; i < 30; ++i) {
    ops += std::string(i ? "," : "") + R"({"op":"copy","from":"/spec/containers","path":"/spec/containers/-"})";
  }
  return ops + "]";
}

// All cases run against the same pod, which is not reset in between, so a refused patch that was
// stored anyway would disturb the later cases or the checks at the end.
TEST_F(PatchTest, Refusals) {
  struct Case {
    // An empty message means that the status alone is checked, for answers whose wording is not
    // pinned down here.
    std::string type, body, target;
    int code;
    std::string message;
  };
  const std::string foo = "/api/v1/namespaces/default/pods/foo";
  // Messages are searched for in the raw JSON body, where a quote inside a string is escaped; that
  // is why the expected texts carry a backslash before their quotes.
  const std::vector<Case> cases = {
      {"application/json", "{}", foo, 415, ""},
      {"application/merge-patch+json", "{}", "/api/v1/namespaces/default/pods/missing", 404,
       "pods \\\"missing\\\" not found"},
      {"application/strategic-merge-patch+json", R"({"metadata":{"name":"bar"}})", foo, 400,
       "the name of the object (bar) does not match the name on the URL (foo)"},
      {"application/merge-patch+json", R"({"metadata":{"namespace":"other"}})", foo, 400,
       "the namespace of the object (other) does not match the namespace on the request (default)"},
      {"application/json-patch+json", R"([{"op":"remove","path":"/nope"}])", foo, 400, R"(missing member \"nope\")"},
      {"application/json-patch+json", R"([{"op":"replace","path":"/metadata/labels/nokey","value":"1"}])", foo, 400,
       R"(missing member \"labels\")"},
      {"application/json-patch+json", R"({"op":"add"})", foo, 400, "a JSON patch must be an array of operations"},
      {"application/merge-patch+json", "not json", foo, 400, ""},
      // What the user's patch makes fails as the user's mistake, not the server's.
      {"application/strategic-merge-patch+json", R"({"$patch":"bogus"})", foo, 400, "Unknown patch type: bogus"},
      {"application/strategic-merge-patch+json", R"({"metadata":{"$retainKeys":7}})", foo, 400,
       "$retainKeys must be a list"},
      {"application/strategic-merge-patch+json", R"({"metadata":{"labels":{"$patch":"replace","a":1}}})", foo, 400,
       ""},
      // A patch that copies a list into itself stops at the body limit.
      {"application/json-patch+json", CopyBomb(), foo, 413, "exceeds the limit of 3145728 bytes at operation"},
  };
  // The same refusals from a store that asks again after a failed attempt
  // (it tried a cached copy first): the second ask is checked as the first.
  for (bool retry : {false, true}) {
    // Makes the fake store call the update again after a failure. The second call must not slip
    // past a check that the first one failed, such as the name comparison.
    pods_->retry_failed_updates = retry;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type + " " + c.body + (retry ? " (asked again)" : ""));
      auto w = Patch(c.type, c.body, c.target);
      EXPECT_EQ(w.status, c.code) << w.body;
      if (!c.message.empty()) {
        EXPECT_NE(w.body.find(c.message), std::string::npos) << w.body;
      }
    }
  }
  // The patches that tried to rename or move the pod left no trace in the store.
  EXPECT_EQ(Stored().ObjectMeta.Name, "foo");
  EXPECT_EQ(Stored().ObjectMeta.Namespace, "default");
}

// The other writer touches an annotation and the patch a label, so the patch can be applied again
// over the newer pod without losing either change.
TEST_F(PatchTest, ReappliedOverAConcurrentChangeOfAnotherField) {
  bool once = false;
  // The hook fires after a read, which puts the other write between the handler's read and its
  // update. The flag limits it to the first read; otherwise the retry would be overtaken as well.
  pods_->after_read = [&] {
    if (once) return;
    once = true;
    auto pod = pods_->Stored("default", "foo");
    pod->As<pkg::api::Pod>()->ObjectMeta.Annotations["other"] = "writer";
    pods_->Put("default", pod);
  };
  auto w = Patch("application/merge-patch+json", R"({"metadata":{"labels":{"mine":"yes"}}})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("mine"), "yes");
  EXPECT_EQ(Stored().ObjectMeta.Annotations.at("other"), "writer");
  // The first update loses to the other writer, the second succeeds on the fresh copy.
  EXPECT_EQ(Updates(), 2);
}

// The same staging as in the test before, but both sides now set the label "l". Applying the patch
// again would silently overwrite the other writer's value, so the request has to fail.
TEST_F(PatchTest, AConcurrentChangeOfTheSameFieldIsAConflict) {
  bool once = false;
  pods_->after_read = [&] {
    if (once) return;
    once = true;
    auto pod = pods_->Stored("default", "foo");
    pod->As<pkg::api::Pod>()->ObjectMeta.Labels["l"] = "theirs";
    pods_->Put("default", pod);
  };
  // The conflict details are logged at a raised verbosity. The old level is put back before the
  // checks, so that it is restored even if one of them fails.
  const int old = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture log;
  auto w = Patch("application/strategic-merge-patch+json", R"({"metadata":{"labels":{"l":"mine"}}})");
  base::SetVerbosity(old);
  EXPECT_EQ(w.status, 409) << w.body;
  // The store's own conflict came first: it is the answer, not the text of
  // the later pass that found the patch no longer applies.
  EXPECT_NE(w.body.find(R"(Operation cannot be fulfilled on pods \"foo\": the object has been modified)"),
            std::string::npos)
      << w.body;
  EXPECT_EQ(w.body.find("meaningful conflict"), std::string::npos) << w.body;
  // The other writer's value survives: the losing patch wrote nothing.
  EXPECT_EQ(Stored().ObjectMeta.Labels.at("l"), "theirs");
  auto lines = log.Lines();
  // The detail that is kept out of the answer is still found in the log, with the first resource
  // version.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("patchResource failed for resource foo, because there is a meaningful "
                         "conflict(firstResourceVersion: ");
  }));
}

// The patch itself carries version 999, so applying it to a newer copy brings the same stale
// version back and no retry can help. The count pins the bound: one first attempt and five more.
TEST_F(PatchTest, AStaleResourceVersionConflictsSixTimes) {
  auto w = Patch("application/merge-patch+json", R"({"metadata":{"resourceVersion":"999"}})");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Updates(), 6);
}

// Each patch type applied to the stored object's JSON and decoded into a
// new internal object; what does not apply or decode is the client's 400,
// and a type the handler does not take is named.
TEST_F(PatchTest, PatchObjectJSONForEachType) {
  auto [info, found] =
      runtime::SerializerInfoForMediaType(scope_.Serializer->SupportedMediaTypes(), "application/json");
  ASSERT_TRUE(found);
  // Encodes to the versioned form, since patches are written against the field names and the
  // schema of that version.
  auto encoder = scope_.Serializer->EncoderForVersion(
      info.Serializer, std::make_shared<runtime::GroupVersion>(scope_.KindGroupVersion()));
  // Decodes to the internal version, because the target made by pods_->New() is an internal pod.
  auto decoder = scope_.Serializer->DecoderToVersion(
      info.Serializer, std::make_shared<runtime::GroupVersion>(scope_.Kind.Group, runtime::kAPIVersionInternal));
  // The type of an empty versioned object serves as the merge schema; it has to match the version
  // the encoder writes.
  const auto* schema = (*scope_.Creater->New(scope_.Kind))->type();
  struct Case {
    std::string type, patch;
    int code;  // 0: applied
    std::string message;
  };
  // The two 400s fail at different stages. "not json" is refused while the patch is applied;
  // replacing /spec with 7 gives a valid document that fails when it is decoded into a pod.
  const std::vector<Case> cases = {
      {kJSONPatchType, R"([{"op":"add","path":"/metadata/labels","value":{"a":"1"}}])", 0, ""},
      {kMergePatchType, R"({"metadata":{"labels":{"a":"1"}}})", 0, ""},
      {kStrategicMergePatchType, R"({"metadata":{"labels":{"a":"1"}}})", 0, ""},
      {"application/json", "{}", 500, "unknown Content-Type header for patch: application/json"},
      {kMergePatchType, "not json", 400, ""},
      {kJSONPatchType, R"([{"op":"replace","path":"/spec","value":7}])", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.patch);
    // A new target for every case, so that a label decoded by one cannot make the next one pass.
    ObjectPtr into = pods_->New();
    auto [current, patched, err] =
        PatchObjectJSON(c.type, *encoder, *decoder, *pods_->Stored("default", "foo"), c.patch, into, schema, 1 << 20);
    if (c.code == 0) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_NE(current.find(R"("name":"foo")"), std::string::npos) << current;
      EXPECT_NE(patched.find(R"("a":"1")"), std::string::npos) << patched;
      EXPECT_EQ(into->As<pkg::api::Pod>()->ObjectMeta.Labels.at("a"), "1");
      continue;
    }
    ASSERT_TRUE(err);
    // Checks both directions in one line: the 400 cases must have the reason BadRequest, and the
    // unknown type, a 500, must not.
    EXPECT_EQ(machinery::api::errors::ReasonForError(err) == "BadRequest", c.code == 400) << err.Text();
    if (!c.message.empty()) EXPECT_EQ(err.Text(), c.message);
  }
}

// The map path merges into the stored map and then defaults the versioned
// object as decoding JSON would; the stored object's map is handed back.
TEST_F(PatchTest, StrategicPatchObjectDefaultsAndKeepsTheStoredMap) {
  // The store holds internal objects, while the map path works on versioned ones, so the pod is
  // converted first.
  auto versioned = scope_.UnsafeConvertor->ConvertToVersion(pods_->Stored("default", "foo"), scope_.KindGroupVersion());
  ASSERT_TRUE(versioned.ok());
  ObjectPtr into = *scope_.Creater->New(scope_.Kind);
  machinery::reflect::ValueMap stored;
  // The target's own type is the schema, so the merge follows the same record that the result is
  // read into.
  Error err = StrategicPatchObject(*scope_.Defaulter, **versioned, R"({"metadata":{"labels":{"a":"1"}}})", *into,
                                   into->type(), &stored);
  ASSERT_FALSE(err) << err.Text();
  auto meta = machinery::api::meta::Accessor(*into);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ((*meta)->Labels.at("a"), "1");
  // The patch has no name in it, so finding one shows that the map came from the stored object. If
  // the map could not be written as JSON, value_or gives an empty string and the check fails.
  EXPECT_NE(machinery::reflect::ValueToJson(machinery::reflect::Value(stored)).value_or("").find(R"("name":"foo")"),
            std::string::npos);
  ASSERT_NE(into->As<pkg::api::v1::Pod>(), nullptr);
  EXPECT_EQ(into->As<pkg::api::v1::Pod>()->Spec.RestartPolicy, "Always");

  // The list is refused by PatchMap before any merge, the unknown directive by the merge itself;
  // both must be the client's fault. These calls leave out the last argument, so no map is handed
  // back.
  for (std::string bad : {"[1]", R"({"$patch":"bogus"})"}) {
    ObjectPtr other = *scope_.Creater->New(scope_.Kind);
    err = StrategicPatchObject(*scope_.Defaulter, **versioned, bad, *other, other->type());
    EXPECT_EQ(machinery::api::errors::ReasonForError(err), "BadRequest") << bad << ": " << err.Text();
  }
}

TEST(JSONPatchTest, Operations) {
  struct Case {
    std::string doc, ops, want;
  };
  // In a list, add inserts before the index: 9 at /a/1 turns [1,2] into [1,9,2]. Both "-" and an
  // index equal to the length append. In a path ~1 stands for a slash and ~0 for a tilde, test
  // compares numbers by value so that 1.0 equals 1, and an empty path replaces the whole document.
  const std::vector<Case> cases = {
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":[1]}])", R"({"a":1,"b":[1]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/1","value":9}])", R"({"a":[1,9,2]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/-","value":9}])", R"({"a":[1,2,9]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/2","value":9}])", R"({"a":[1,2,9]})"},
      {R"({"a":1,"b":2})", R"([{"op":"remove","path":"/a"}])", R"({"b":2})"},
      {R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/0"}])", R"({"a":[2]})"},
      {R"({"a":1})", R"([{"op":"replace","path":"/a","value":"x"}])", R"({"a":"x"})"},
      {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a/b","path":"/c"}])", R"({"a":{},"c":1})"},
      {R"({"a":{"b":1}})", R"([{"op":"copy","from":"/a","path":"/c"}])", R"({"a":{"b":1},"c":{"b":1}})"},
      {R"({"a/b":1,"m~n":2})", R"([{"op":"test","path":"/a~1b","value":1.0},{"op":"test","path":"/m~0n","value":2}])",
       R"({"a/b":1,"m~n":2})"},
      {R"({"a":1})", R"([{"op":"add","path":"","value":[3]}])", "[3]"},
  };
  for (const Case& c : cases) {
    auto got = ApplyJSONPatch(c.doc, c.ops);
    ASSERT_TRUE(got.ok()) << c.ops << ": " << got.status().ToString();
    // Compares text and not parsed values, so member order and number format count too.
    EXPECT_EQ(*got, c.want) << c.ops;
  }
}

// Every refusal names what is wrong: a message read from freed memory, or a
// generic one, would differ here.
TEST(JSONPatchTest, EachFailingOperationSaysWhy) {
  struct Case {
    std::string doc, ops, message;
  };
  // The bounds depend on the operation: with two elements, add still takes index 2 and fails at 3,
  // while remove already fails at 2. "-" names the place after the last element, so remove has
  // nothing there to take. An index with a leading zero is refused and not read as 1.
  const std::vector<Case> cases = {
      // A member that is not there, for every operation that reads one.
      {R"({"data":{}})", R"([{"op":"replace","path":"/data/nokey","value":"1"}])", R"(missing member "nokey")"},
      {R"({"a":1})", R"([{"op":"remove","path":"/x"}])", R"(missing member "x")"},
      {R"({"a":1})", R"([{"op":"move","from":"/x","path":"/y"}])", R"(missing member "x")"},
      {R"({"a":1})", R"([{"op":"copy","from":"/x","path":"/y"}])", R"(missing member "x")"},
      {R"({"a":1})", R"([{"op":"test","path":"/x","value":1}])", R"(missing member "x")"},
      {R"({"a":{}})", R"([{"op":"add","path":"/a/b/c","value":1}])", R"(missing member "b")"},
      // Array indexes.
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/3","value":9}])", "array index 3 out of bounds"},
      {R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/2"}])", "array index 2 out of bounds"},
      {R"({"a":[1,2]})", R"([{"op":"replace","path":"/a/5","value":0}])", "array index 5 out of bounds"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/01","value":9}])", R"(invalid array index "01")"},
      {R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/-"}])", R"(invalid array index "-")"},
      {R"({"a":[1,2]})", R"([{"op":"copy","from":"/a/x","path":"/b"}])", R"(invalid array index "x")"},
      // Paths.
      {R"({"a":1})", R"([{"op":"add","path":"a","value":1}])", R"(JSON pointer must be empty or start with a "/": "a")"},
      {R"({"a":1})", R"([{"op":"add","path":"/a/~2","value":1}])", R"(invalid escape in JSON pointer: "~2")"},
      {R"({"a":1})", R"([{"op":"add","path":"/a/b/c","value":1}])", R"(cannot descend into a scalar at "b")"},
      {R"({"a":1})", R"([{"op":"add","path":"/a/b","value":1}])", R"(cannot add to a scalar at "b")"},
      {R"({"a":1})", R"([{"op":"remove","path":"/a/b"}])", R"(cannot remove from a scalar at "b")"},
      {R"({"a":1})", R"([{"op":"copy","from":"/a/b","path":"/c"}])", R"(cannot read from a scalar at "b")"},
      {R"({"a":1})", R"([{"op":"remove","path":""}])", "cannot remove the whole document"},
      {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a/b"}])",
       "cannot move a value into one of its own children"},
      // Values.
      {R"({"a":1})", R"([{"op":"test","path":"/a","value":2}])", R"(testing value "/a" failed)"},
      {R"({"a":1})", R"([{"op":"test","path":"/a","value":"1"}])", R"(testing value "/a" failed)"},
      // The operation itself; a failing one leaves nothing of the earlier ones.
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":2},{"op":"nope","path":"/a"}])",
       R"(unexpected kind of operation: "nope")"},
      {R"({"a":1})", R"([{"op":"add","path":"/b"}])", R"(operation "add" is missing the "value" member)"},
      {R"({"a":1})", R"([{"op":"replace","path":"/a"}])", R"(operation "replace" is missing the "value" member)"},
      {R"({"a":1})", R"([{"op":"test","path":"/a"}])", R"(operation "test" is missing the "value" member)"},
      {R"({"a":1})", R"([{"op":"remove"}])", R"(operation is missing the "path" member)"},
      {R"({"a":1})", R"([{"op":"move","path":"/b"}])", R"(operation is missing the "from" member)"},
      {R"({"a":1})", R"([{"path":"/a"}])", R"(operation is missing the "op" member)"},
      {R"({"a":1})", R"([1])", "a patch operation must be an object"},
      {R"({"a":1})", R"({"op":"add"})", "a JSON patch must be an array of operations"},
  };
  for (const Case& c : cases) {
    auto got = ApplyJSONPatch(c.doc, c.ops);
    // The result is dereferenced just when the assertion fails, which is exactly when it holds a
    // value.
    ASSERT_FALSE(got.ok()) << c.ops << " gave " << *got;
    // The code matters as well as the text, since a result that is too large is told apart from a
    // bad patch by its status.
    EXPECT_EQ(got.status().code(), base::Code::kInvalidArgument) << c.ops;
    EXPECT_EQ(got.status().message(), c.message) << c.ops;
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers

namespace unicorv::server::endpoints::handlers {
namespace {

// Checks how much of a request lands in the audit event as the level rises: nothing of the bodies
// at Metadata, the patch at Request, and the patch with the response at RequestResponse.
TEST_F(PatchTest, AuditRecordsTheRawPatchFromLevelRequestOn) {
  for (std::string level : {"Metadata", "Request", "RequestResponse"}) {
    auto ev = std::make_shared<apis::audit::Event>();
    ev->Level = level;
    auto base = scope_.GetContext;
    // Wraps the fixture's own context function, so the request keeps its usual context and gains
    // this round's event. The old function is captured by value because the member it came from is
    // being overwritten.
    scope_.GetContext = [base, ev](const http::ServerRequest& r) { return request::WithAuditEvent(base(r), ev); };
    auto w = Patch("application/merge-patch+json", R"({"metadata":{"labels":{"x":"y"}}})");
    ASSERT_EQ(w.status, 200) << w.body;
    if (level == "Metadata") {
      EXPECT_FALSE(ev->RequestObject) << level;
      EXPECT_FALSE(ev->ResponseObject) << level;
    } else {
      ASSERT_TRUE(ev->RequestObject) << level;
      // The patch is kept exactly as the client sent it, not as the pod that resulted from it.
      EXPECT_EQ(ev->RequestObject->Raw.data, R"({"metadata":{"labels":{"x":"y"}}})");
      // Recorded as plain JSON, although the request named the merge patch type.
      EXPECT_EQ(ev->RequestObject->ContentType, "application/json");
      EXPECT_EQ(ev->ResponseObject.has_value(), level == "RequestResponse") << level;
    }
    // Put back before the next round; otherwise the wrappers would nest, and an event of an
    // earlier round would stay in the chain.
    scope_.GetContext = base;
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
