/*
 * Checks strategic merge patches in both directions: applying a patch to a JSON document, and
 * computing the patch that turns one document into another. Most cases go through Apply, which
 * folds success and failure into one string, and compare it with a literal that Canon has brought
 * into sorted, compact form. The record type passed along decides how lists and maps combine, and
 * most tests use the Pod record for it. The creation tests close the loop by applying the computed
 * patch to its original and expecting the modified document back. A last group compares parsed
 * values for conflicts.
 */
#include "machinery/util/strategicpatch/patch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/testing/records/records.h"

namespace unicorv::machinery::util::strategicpatch {

// A record whose map member keeps only the keys a patch lists.
struct Volume {
  std::map<std::string, std::string> Source;
  std::string Name;
  bool operator==(const Volume&) const = default;
};
// Volume exists because the retainKeys strategy needs a map member declared with it. Source is
// that map, and Name is a plain member that shows what lies outside the map is left alone.
UNICORV_DECLARE_RECORD(Volume);
UNICORV_RECORD(Volume,
    UNICORV_FIELD(Source, "source,omitempty").Patch("retainKeys"),
    UNICORV_FIELD(Name, "name"))

namespace {

using ::testing::HasSubstr;
namespace records = ::unicorv::machinery::testing::records;

const TypeInfo* PodType() { return reflect::TypeOf<records::Pod>(); }

// The canonical text of a JSON document (members sorted).
std::string Canon(std::string_view json) {
  Value v;
  base::Status s = reflect::ParseJsonValue(json, &v);
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. A literal that
  // does not parse therefore marks the test as failed and execution goes on to the return below.
  EXPECT_TRUE(s.ok()) << json << ": " << s.ToString();
  // A value that cannot be written becomes "<bad>", which is not JSON and so cannot equal the
  // output of a successful patch.
  return reflect::ValueToJson(v).value_or("<bad>");
}

// Returning errors as text lets one helper serve both EXPECT_EQ on results and HasSubstr on
// messages. An unexpected failure also shows its message in the comparison output. The result is
// not passed through Canon, so comparisons also pin the sorted, compact form that the patch code
// writes.
std::string Apply(std::string_view doc, std::string_view patch, const TypeInfo* type = PodType()) {
  auto r = StrategicMergePatch(doc, patch, type);
  return r.ok() ? *r : "error: " + r.status().message();
}

// The document holds one example of each kind of member the cases need: finalizers is a merged
// list of plain values, containers a list merged by name, args a list without a strategy, ports a
// merged list nested inside a merged entry, and labels and nodeSelector are maps. Changing it
// changes the expected text of nearly every case below.
const char kDoc[] = R"({
  "metadata": {"name": "web", "labels": {"app": "web", "tier": "front"}, "finalizers": ["a", "b"]},
  "spec": {
    "containers": [
      {"name": "app", "image": "app:1", "args": ["-v", "-x"], "ports": [{"containerPort": 80, "name": "http"}]},
      {"name": "sidecar", "image": "proxy:1"}
    ],
    "nodeSelector": {"disk": "ssd", "zone": "a"}
  }
})";

TEST(StrategicMergePatchTest, AppliesByTheFieldTable) {
  struct Case {
    const char* name;
    const char* patch;
    const char* want;  // members of the result that must match; compared whole
  };
  // Merging keeps the place of what is already there and appends the rest. Finalizers ["a","b"]
  // patched with ["c","a"] and a deletion of "b" become ["a","c"]: "a" stays first, "c" goes to
  // the end and "b" leaves. Null removes a member altogether, whereas deleting both containers one
  // by one leaves "containers":[] behind. Directive members steer the merge and do not appear in
  // the result, even when they arrive inside a member the document did not have.
  const Case cases[] = {
      {"merge entry by key and append a new one",
       R"({"spec":{"containers":[{"name":"sidecar","image":"proxy:2"},{"name":"log","image":"log:1"}]}})",
       R"({"metadata":{"finalizers":["a","b"],"labels":{"app":"web","tier":"front"},"name":"web"},
          "spec":{"containers":[{"args":["-v","-x"],"image":"app:1","name":"app","ports":[{"containerPort":80,"name":"http"}]},
                               {"image":"proxy:2","name":"sidecar"},{"image":"log:1","name":"log"}],
                  "nodeSelector":{"disk":"ssd","zone":"a"}}})"},
      {"delete an entry by key",
       R"({"spec":{"containers":[{"name":"app","$patch":"delete"}]}})",
       R"({"metadata":{"finalizers":["a","b"],"labels":{"app":"web","tier":"front"},"name":"web"},
          "spec":{"containers":[{"image":"proxy:1","name":"sidecar"}],"nodeSelector":{"disk":"ssd","zone":"a"}}})"},
      {"replace a merged list whole",
       R"({"spec":{"containers":[{"$patch":"replace"},{"name":"only","image":"x"}]}})",
       R"({"metadata":{"finalizers":["a","b"],"labels":{"app":"web","tier":"front"},"name":"web"},
          "spec":{"containers":[{"image":"x","name":"only"}],"nodeSelector":{"disk":"ssd","zone":"a"}}})"},
      {"a list without the merge strategy is replaced, nested merge keys still apply",
       R"({"spec":{"containers":[{"name":"app","args":["-q"],"ports":[{"containerPort":443}]}]}})",
       R"({"metadata":{"finalizers":["a","b"],"labels":{"app":"web","tier":"front"},"name":"web"},
          "spec":{"containers":[{"args":["-q"],"image":"app:1","name":"app","ports":[{"containerPort":80,"name":"http"},{"containerPort":443}]},
                               {"image":"proxy:1","name":"sidecar"}],"nodeSelector":{"disk":"ssd","zone":"a"}}})"},
      {"primitive merge list: union and deletions",
       R"({"metadata":{"finalizers":["c","a"],"$deleteFromPrimitiveList/finalizers":["b"]}})",
       R"({"metadata":{"finalizers":["a","c"],"labels":{"app":"web","tier":"front"},"name":"web"},
          "spec":{"containers":[{"args":["-v","-x"],"image":"app:1","name":"app","ports":[{"containerPort":80,"name":"http"}]},
                               {"image":"proxy:1","name":"sidecar"}],"nodeSelector":{"disk":"ssd","zone":"a"}}})"},
      {"null removes, maps merge, replace and delete directives",
       R"({"metadata":{"labels":{"tier":null,"new":"1"},"finalizers":null},
           "spec":{"nodeSelector":{"$patch":"replace","gpu":"yes"},"containers":[{"name":"sidecar","$patch":"delete"},{"name":"app","$patch":"delete"}]}})",
       R"({"metadata":{"labels":{"app":"web","new":"1"},"name":"web"},
          "spec":{"containers":[],"nodeSelector":{"gpu":"yes"}}})"},
      {"a map deleted by its directive goes away",
       R"({"spec":{"nodeSelector":{"$patch":"delete"}},"metadata":{"$patch":"delete"}})",
       R"({"spec":{"containers":[{"args":["-v","-x"],"image":"app:1","name":"app","ports":[{"containerPort":80,"name":"http"}]},
                               {"image":"proxy:1","name":"sidecar"}]}})"},
      {"element order",
       R"({"spec":{"$setElementOrder/containers":[{"name":"sidecar"},{"name":"app"}]}})",
       R"({"metadata":{"finalizers":["a","b"],"labels":{"app":"web","tier":"front"},"name":"web"},
          "spec":{"containers":[{"image":"proxy:1","name":"sidecar"},
                               {"args":["-v","-x"],"image":"app:1","name":"app","ports":[{"containerPort":80,"name":"http"}]}],
                  "nodeSelector":{"disk":"ssd","zone":"a"}}})"},
      {"new members arrive without directives",
       R"({"status":{"conditions":[{"type":"Ready","status":"True","$patch":"merge"}],"$patch":"merge"}})",
       R"({"metadata":{"finalizers":["a","b"],"labels":{"app":"web","tier":"front"},"name":"web"},
          "spec":{"containers":[{"args":["-v","-x"],"image":"app:1","name":"app","ports":[{"containerPort":80,"name":"http"}]},
                               {"image":"proxy:1","name":"sidecar"}],"nodeSelector":{"disk":"ssd","zone":"a"}},
          "status":{"conditions":[{"status":"True","type":"Ready"}]}})"},
  };
  // Each case starts again from the unchanged kDoc, so the cases do not depend on their order.
  // Canon on the wanted text allows those literals to be broken over several lines.
  for (const Case& c : cases) {
    EXPECT_EQ(Apply(kDoc, c.patch), Canon(c.want)) << c.name;
  }
}

// Entries are matched by value through sets and maps: what one patch does
// to a key several times, and orders naming what the list lacks, come out
// as matching entry by entry would have them.
TEST(StrategicMergePatchTest, MatchesEntriesByValueInTheirOrder) {
  // Two containers with equal images, so that only the name tells the entries apart and any change
  // of order is visible.
  const char doc[] = R"({"metadata":{"finalizers":["x","y"]},
                         "spec":{"containers":[{"name":"a","image":"1"},{"name":"b","image":"1"}]}})";
  struct Case {
    const char* name;
    const char* patch;
    const char* want;
  };
  // Patch entries take effect in the order they are written. For container "a", the first entry
  // sets image 2, the second removes it and leaves only "b", and the third finds no "a" and
  // appends one with image 3, giving "b", "a". In an order list, "zz" matches nothing and adds
  // nothing, while "a", which the order does not name, follows "b". The number 1 and the text "1"
  // count as two different values.
  const Case cases[] = {
      {"one key twice: added, then merged into what was added",
       R"({"spec":{"containers":[{"name":"c","image":"1"},{"name":"c","args":["z"]}]}})",
       R"({"metadata":{"finalizers":["x","y"]},"spec":{"containers":[{"image":"1","name":"a"},{"image":"1","name":"b"},
          {"args":["z"],"image":"1","name":"c"}]}})"},
      {"merged, deleted, then added again at the end",
       R"({"spec":{"containers":[{"name":"a","image":"2"},{"name":"a","$patch":"delete"},{"name":"a","image":"3"}]}})",
       R"({"metadata":{"finalizers":["x","y"]},"spec":{"containers":[{"image":"1","name":"b"},{"image":"3","name":"a"}]}})"},
      {"an order naming an absent key; entries it lacks follow",
       R"({"spec":{"$setElementOrder/containers":[{"name":"zz"},{"name":"b"}]}})",
       R"({"metadata":{"finalizers":["x","y"]},"spec":{"containers":[{"image":"1","name":"b"},{"image":"1","name":"a"}]}})"},
      {"a union without repeats, ordered by value",
       R"({"metadata":{"finalizers":["z","x","z"],"$setElementOrder/finalizers":["z","y","x"]}})",
       R"({"metadata":{"finalizers":["z","y","x"]},"spec":{"containers":[{"image":"1","name":"a"},{"image":"1","name":"b"}]}})"},
      {"values of other types are other values",
       R"({"metadata":{"finalizers":[1,"1",1.5,true,null,"x"]}})",
       R"({"metadata":{"finalizers":["x","y",1,"1",1.5,true,null]},
          "spec":{"containers":[{"image":"1","name":"a"},{"image":"1","name":"b"}]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(doc, c.patch), Canon(c.want)) << c.name;
}

TEST(StrategicMergePatchTest, WholeDocumentDirectives) {
  // At the top level, replace discards the whole document and keeps the patch's other members
  // without the directive, so only "kind" remains.
  EXPECT_EQ(Apply(kDoc, R"({"$patch":"replace","kind":"Pod"})"), R"({"kind":"Pod"})");
  // Deleting the whole document leaves an empty object, not an error or an empty text, so the
  // result is still a JSON object.
  EXPECT_EQ(Apply(kDoc, R"({"$patch":"delete"})"), "{}");
  EXPECT_EQ(Apply(R"({"a":1})", R"({})"), R"({"a":1})");
  // A null type means that no member has a declared strategy: [1,2] patched with [3] gives [3],
  // not a union.
  EXPECT_EQ(Apply(R"({"unknown":[1,2]})", R"({"unknown":[3]})", nullptr), R"({"unknown":[3]})")
      << "without a field table lists are replaced";
}

TEST(StrategicMergePatchTest, RefusesBadPatches) {
  struct Case {
    const char* patch;
    const char* message;
  };
  // The cases cover three stages: directives and list entries that break the rules of the field
  // table, a patch that is valid JSON but not an object, and text that does not decode at all.
  // Case is spelled out for each element because a range-for cannot deduce the element type from
  // bare nested braces.
  for (const Case& c : {
           Case{R"({"spec":{"containers":[{"image":"x"}]}})", "does not contain declared merge key: name"},
           Case{R"({"spec":{"containers":[{"name":"app","$patch":"explode"}]}})", "Unknown patch type: explode"},
           Case{R"({"spec":{"$patch":"sideways"}})", "Unknown patch type: sideways"},
           Case{R"({"spec":{"$patch":7}})", "invalid $patch value"},
           Case{R"({"spec":{"containers":["app"]}})", "is not an object"},
           Case{R"({"metadata":{"$deleteFromPrimitiveList/finalizers":"a"}})", "must be a list"},
           Case{R"([1])", "not a JSON object"},
           Case{R"({"a":)", "decoding the patch"},
           Case{"", "decoding the patch"},
           Case{"{\"a\":\"\xff\"}\x01", "decoding the patch"},
       }) {
    // Apply puts "error: " before the message, hence the substring match. A patch wrongly accepted
    // would return the merged document, which contains none of these messages.
    EXPECT_THAT(Apply(kDoc, c.patch), HasSubstr(c.message)) << c.patch;
  }
  // Here the patch is valid and the document is not. The message has to name the document, so that
  // a caller can tell which of the two inputs was at fault.
  EXPECT_THAT(Apply("nope", "{}"), HasSubstr("decoding the document"));
  // Five thousand nested lists, none of them closed: the parser has to come back with a decoding
  // error rather than use up the stack on the nesting.
  std::string deep(5000, '[');
  EXPECT_THAT(Apply(kDoc, R"({"a":)" + deep), HasSubstr("decoding the patch"));
}

TEST(StrategicMergePatchTest, RetainKeysClearsWhatIsNotListed) {
  const TypeInfo* t = reflect::TypeOf<Volume>();
  // Only "nfs" is listed, so hostPath and emptyDir are dropped although the patch never sets them
  // to null, and the new nfs value is added. The name member lies outside the map and survives.
  EXPECT_EQ(Apply(R"({"name":"v","source":{"hostPath":"/a","emptyDir":"yes"}})",
                  R"({"source":{"$retainKeys":["nfs"],"nfs":"srv:/x"}})", t),
            R"({"name":"v","source":{"nfs":"srv:/x"}})");
  // The list must cover every member the patch sets in that map. Here "b" is set but only "a" is
  // listed, which is refused instead of silently dropping "b".
  EXPECT_THAT(Apply(R"({"source":{}})", R"({"source":{"$retainKeys":["a"],"b":"1"}})", t),
              HasSubstr("member b of the patch is missing from $retainKeys"));
  // The directive takes a list, so a single text is an error even though it names one key.
  EXPECT_THAT(Apply(R"({"source":{}})", R"({"source":{"$retainKeys":"a"}})", t), HasSubstr("$retainKeys"));
}

TEST(CreateTwoWayMergePatchTest, HoldsOnlyTheDifference) {
  struct Case {
    const char* name;
    const char* original;
    const char* modified;
    const char* want;
  };
  // A patch names only what differs. Going from containers a, b, c to a, c, d, it carries the new
  // image of "a", the new "d" and a deletion of "b". "c" is unchanged and absent, and no order is
  // needed because deleting "b" and appending "d" already gives a, c, d. For finalizers a, b, b, c
  // becoming c, d, a, the deletion list holds "b" twice, once per lost copy, and an order is added
  // since "a" and "c" have swapped places.
  const Case cases[] = {
      {"identical", kDoc, kDoc, "{}"},
      {"one annotation added", R"({"metadata":{"name":"n","annotations":{"a":"1"}}})",
       R"({"metadata":{"name":"n","annotations":{"a":"1","b":"2"}}})", R"({"metadata":{"annotations":{"b":"2"}}})"},
      {"removed member is null", R"({"metadata":{"name":"n","labels":{"x":"1"}}})", R"({"metadata":{"name":"n"}})",
       R"({"metadata":{"labels":null}})"},
      {"list without merge strategy carried whole",
       R"({"spec":{"containers":[{"name":"a","args":["1","2"]}]}})",
       R"({"spec":{"containers":[{"name":"a","args":["1","3"]}]}})",
       R"({"spec":{"containers":[{"args":["1","3"],"name":"a"}]}})"},
      {"merged list: change, add, delete",
       R"({"spec":{"containers":[{"name":"a","image":"1"},{"name":"b","image":"1"},{"name":"c"}]}})",
       R"({"spec":{"containers":[{"name":"a","image":"2"},{"name":"c"},{"name":"d"}]}})",
       R"({"spec":{"containers":[{"image":"2","name":"a"},{"name":"d"},{"$patch":"delete","name":"b"}]}})"},
      {"primitive merge list", R"({"metadata":{"finalizers":["a","b"]}})", R"({"metadata":{"finalizers":["a","c"]}})",
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["b"],"finalizers":["c"]}})"},
      {"reordered merged list", R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]}})",
       R"({"spec":{"containers":[{"name":"b"},{"name":"a"}]}})",
       R"({"spec":{"$setElementOrder/containers":[{"name":"b"},{"name":"a"}]}})"},
      {"scalar to map", R"({"spec":{"nodeSelector":"x"}})", R"({"spec":{"nodeSelector":{"a":"b"}}})",
       R"({"spec":{"nodeSelector":{"a":"b"}}})"},
      {"a repeated value removed as often as it was there",
       R"({"metadata":{"finalizers":["a","b","b","c"]}})", R"({"metadata":{"finalizers":["c","d","a"]}})",
       R"({"metadata":{"$deleteFromPrimitiveList/finalizers":["b","b"],"$setElementOrder/finalizers":["c","d","a"],
          "finalizers":["d"]}})"},
  };
  for (const Case& c : cases) {
    auto patch = CreateTwoWayMergePatch(c.original, c.modified, PodType());
    // ASSERT ends the whole test at the first failure, because the lines below read the patch out
    // of the result.
    ASSERT_TRUE(patch.ok()) << c.name << ": " << patch.status().ToString();
    // The exact text is checked first, since a patch that carried the whole modified document
    // could pass the rebuild check below without being minimal.
    EXPECT_EQ(*patch, Canon(c.want)) << c.name;
    EXPECT_EQ(Apply(c.original, *patch), Canon(c.modified)) << c.name << ": the patch must rebuild the modified form";
  }
}

TEST(CreateTwoWayMergePatchTest, RebuildsTheSamplePodAfterManyEdits) {
  auto sample = reflect::ToJson(records::SamplePod());
  ASSERT_TRUE(sample.ok());
  // A second sample is built and edited in place, so the two JSON texts differ only by the edits
  // that follow. Together they mix additions, removals, reordering and changes inside list entries
  // in one patch.
  records::Pod edited = records::SamplePod();
  edited.ObjectMeta.Labels["new"] = "label";
  edited.ObjectMeta.Annotations.clear();
  edited.ObjectMeta.Finalizers.push_back("extra");
  // Reversing comes before the edits below, so index 0 is the container that was last in the
  // sample. The patch then has to restore an order and change an entry at the same time.
  std::reverse(edited.Spec.Containers.begin(), edited.Spec.Containers.end());
  if (!edited.Spec.Containers.empty()) {
    edited.Spec.Containers[0].Image = "changed:2";
    edited.Spec.Containers[0].Env.push_back({"ADDED", "1"});
  }
  // A name is enough for a new container, because name is the key by which the containers list is
  // merged.
  edited.Spec.Containers.push_back(records::Container{.Name = "late"});
  edited.Status.Conditions.clear();
  auto modified = reflect::ToJson(edited);
  ASSERT_TRUE(modified.ok());
  auto patch = CreateTwoWayMergePatch(*sample, *modified, PodType());
  ASSERT_TRUE(patch.ok()) << patch.status().ToString();
  // The patch text itself is not pinned here, only its effect, so the test holds for any correct
  // patch between the two documents.
  EXPECT_EQ(Apply(*sample, *patch), Canon(*modified));
}

TEST(CreateTwoWayMergePatchTest, PreconditionsAndMissingMergeKeys) {
  const char* a = R"({"metadata":{"name":"a"},"kind":"Pod"})";
  const char* b = R"({"metadata":{"name":"b"},"kind":"Pod"})";
  // The name goes from "a" to "b", which the precondition forbids. The distinct status code lets
  // callers tell a broken precondition from malformed input.
  auto s = CreateTwoWayMergePatch(a, b, PodType(), {RequireMetadataKeyUnchanged("name")});
  EXPECT_EQ(s.status().code(), base::Code::kFailedPrecondition);
  // The same pair passes when only "kind" is guarded, as it is "Pod" on both sides. The next check
  // changes the kind and keeps the name, and must fail.
  EXPECT_TRUE(CreateTwoWayMergePatch(a, b, PodType(), {RequireKeyUnchanged("kind")}).ok());
  EXPECT_FALSE(CreateTwoWayMergePatch(a, R"({"kind":"Node","metadata":{"name":"a"}})", PodType(),
                                      {RequireKeyUnchanged("kind")}).ok());
  // Containers are paired by name, so a modified entry without one cannot be compared with
  // anything, and creation reports an error instead of guessing a pairing.
  auto missing = CreateTwoWayMergePatch(R"({"spec":{"containers":[{"name":"a"}]}})",
                                        R"({"spec":{"containers":[{"image":"x"}]}})", PodType());
  EXPECT_THAT(missing.status().message(), HasSubstr("merge key: name"));
}

TEST(HasConflictsTest, ComparesEveryCommonMember) {
  struct Case {
    const char* left;
    const char* right;
    bool want;
  };
  // Members present on one side only never conflict, so {"a":1} and {"b":2} agree. A common member
  // conflicts when its values differ in content, in kind (object against list) or in list length.
  // The case with "z" has an equal first member, so a comparison that stopped after "a" would miss
  // the conflict.
  for (const Case& c : {
           Case{R"({"a":1})", R"({"b":2})", false},
           Case{R"({"a":1})", R"({"a":1})", false},
           Case{R"({"a":1})", R"({"a":2})", true},
           Case{R"({"a":1,"z":1})", R"({"a":1,"z":2})", true},  // a later common member
           Case{R"({"a":{"x":1}})", R"({"a":[1]})", true},
           Case{R"({"a":[1,2]})", R"({"a":[1]})", true},
           Case{R"({"a":[1,2]})", R"({"a":[1,3]})", true},
           Case{R"({"a":[{"k":1},{"k":2}]})", R"({"a":[{"k":1},{"k":2}]})", false},
           Case{R"({"a":null})", R"({"a":null})", false},
       }) {
    Value l, r;
    // Parsing is asserted so that the comparison below does not run on a value left incomplete by
    // a bad literal.
    ASSERT_TRUE(reflect::ParseJsonValue(c.left, &l).ok());
    ASSERT_TRUE(reflect::ParseJsonValue(c.right, &r).ok());
    EXPECT_EQ(*HasConflicts(l, r), c.want) << c.left << " vs " << c.right;
  }
}

}  // namespace
}  // namespace unicorv::machinery::util::strategicpatch
