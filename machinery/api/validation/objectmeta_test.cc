/*
 * Tests for the rules that check an object's metadata, on create and on update, run against small
 * records that have just the members the rules read. Early tests call one rule at a time; later
 * ones pass a whole record through ValidateObjectMeta or ValidateObjectMetaUpdate. Errors are
 * mostly rendered to text by Texts and matched in order, so path, value, wording and sequence are
 * pinned together. Valid supplies a record without faults, and a test changes it to provoke the
 * error it expects. One switch, SetRepairMalformedUpdates, is shared state that a test must put
 * back.
 */
#include "machinery/api/validation/objectmeta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::machinery::api::validation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using util::validation::field::Error;
using util::validation::field::NewPath;

// A metadata record with the members the rules read.
struct TestTime {
  // Zero doubles as "unset", so a test that needs a set time must use another number.
  int64_t sec = 0;
  bool IsZero() const { return sec == 0; }
  // Gives errors a readable value: TestTime{7} appears as t7, without quotes, in the
  // deletionTimestamp message below.
  std::string String() const { return "t" + std::to_string(sec); }
  friend bool operator==(const TestTime&, const TestTime&) = default;
};
struct TestStatus {
  std::string Status_;
  friend bool operator==(const TestStatus&, const TestStatus&) = default;
};
struct TestInitializer {
  std::string Name;
};
// Both members are optional because the rules tell "absent" from "present". A default
// TestInitializers has neither, which is itself a fault when the object carries it.
struct TestInitializers {
  std::optional<std::vector<TestInitializer>> Pending;
  std::optional<TestStatus> Result;
};
using Names = std::vector<TestInitializer>;
// The tests fill this by position, as in {"v1", "Event", "e", "u", {}}. The four strings share one
// type, so reordering them would still compile and silently change what each test checks.
struct TestOwnerReference {
  std::string APIVersion, Kind, Name, UID;
  std::optional<bool> Controller;
};
struct TestMeta {
  std::string Name, GenerateName, Namespace, ClusterName, UID, ResourceVersion;
  int64_t Generation = 0;
  TestTime CreationTimestamp;
  // Absent means the object is not being deleted. A present value turns on the rule against new
  // finalizers during an update.
  std::optional<TestTime> DeletionTimestamp;
  std::optional<int64_t> DeletionGracePeriodSeconds;
  std::map<std::string, std::string> Labels, Annotations;
  std::vector<TestOwnerReference> OwnerReferences;
  std::optional<TestInitializers> Initializers;
  std::vector<std::string> Finalizers;
};

// Keeps the order of the error list, so an ElementsAre match on the result also checks the order
// in which the rules ran.
std::vector<std::string> Texts(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e.String());
  return out;
}

// Root of the paths used here: Child("finalizers") on it yields "metadata.finalizers" in the
// expected texts.
const Path kMeta = NewPath("metadata");

TEST(NameChecks, PrefixesAndPathSegments) {
  // The second argument says the text is a prefix that will be extended. A trailing dash is then
  // fine, even a lone "-", but a capital letter is still a fault; with false, "abc-" is refused
  // for its ending.
  EXPECT_THAT(NameIsDNSSubdomain("abc-", true), IsEmpty());
  EXPECT_THAT(NameIsDNSSubdomain("Abc-", true), ::testing::SizeIs(1));
  EXPECT_THAT(NameIsDNSSubdomain("-", true), IsEmpty());
  EXPECT_THAT(NameIsDNSSubdomain("abc-", false), ::testing::SizeIs(1));
  EXPECT_THAT(NameIsDNS1035Label("1a", false), ::testing::SizeIs(1));

  EXPECT_THAT(IsValidPathSegmentName("."), ElementsAre("may not be '.'"));
  // Messages follow the order of the checks and not of the characters: '%' comes first in the
  // input, yet '/' is reported first.
  EXPECT_THAT(IsValidPathSegmentName("a%b/c"), ElementsAre("may not contain '/'", "may not contain '%'"));
  // ".." is harmless as a prefix, since whatever is appended makes it another name; only a
  // complete name may not be "..".
  EXPECT_THAT(IsValidPathSegmentPrefix(".."), IsEmpty());
  // The flag chooses between the two checks above: false applies the whole-name rule to "..", true
  // the prefix rule.
  EXPECT_THAT(ValidatePathSegmentName("..", false), ElementsAre("may not be '..'"));
  EXPECT_THAT(ValidatePathSegmentName("..", true), IsEmpty());
}

TEST(Annotations, KeysAndTotalSize) {
  // Keys count towards the size as well as values: the one-byte key "k" and a value of limit - 1
  // bytes add up to exactly the limit.
  Path p = kMeta.Child("annotations");
  // 262144 bytes in all passes; one more byte is too long.
  std::map<std::string, std::string> at_limit{{"k", std::string(kTotalAnnotationSizeLimitBytes - 1, 'v')}};
  EXPECT_THAT(ValidateAnnotations(at_limit, p), IsEmpty());
  at_limit["k"] += "v";
  EXPECT_THAT(Texts(ValidateAnnotations(at_limit, p)),
              ElementsAre("metadata.annotations: Too long: must have at most 262144 characters"));
  // Capitals in the part before the slash are accepted for annotation keys.
  EXPECT_THAT(ValidateAnnotations({{"Example.COM/MyKey", "v"}}, p), IsEmpty());
  // A key may have one slash at most. The error sits on the annotations path itself, with the
  // offending key as its bad value, its capital B kept.
  auto two_slashes = ValidateAnnotations({{"a/B/c", "v"}}, p);
  ASSERT_EQ(two_slashes.size(), 1u);
  EXPECT_EQ(two_slashes[0].badValue, BadValue("a/B/c"));
  EXPECT_EQ(two_slashes[0].field, "metadata.annotations");
}

TEST(OwnerReferences, Rules) {
  Path p = kMeta.Child("ownerReferences");
  auto event = ValidateOwnerReferences(std::vector<TestOwnerReference>{{"v1", "Event", "e", "u", {}}}, p);
  // ASSERT, not EXPECT: a wrong count has to end the test before an element that may not exist is
  // read.
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0].field, "metadata.ownerReferences");
  // "v1" names no group, so the text before the slash is empty and the kind prints as "/v1,
  // Kind=Event".
  EXPECT_EQ(event[0].detail, "/v1, Kind=Event is disallowed from being an owner");

  // "apps/" has nothing after its slash and "a/b/c" has one slash too many; both end in the same
  // message, once each.
  for (const char* version : {"apps/", "a/b/c"}) {
    auto errs = ValidateOwnerReferences(std::vector<TestOwnerReference>{{version, "Kind", "n", "u", {}}}, p);
    ASSERT_EQ(errs.size(), 1u) << version;
    EXPECT_EQ(errs[0].String(), "metadata.ownerReferences.apiVersion: Invalid value: \"" + std::string(version) +
                                    "\": version must not be empty");
  }
  // The version is good here, so only the three empty members are reported, one error each and in
  // this order.
  auto empty = ValidateOwnerReferences(std::vector<TestOwnerReference>{{"v1", "", "", "", {}}}, p);
  EXPECT_THAT(Texts(empty), ElementsAre("metadata.ownerReferences.kind: Invalid value: \"\": kind must not be empty",
                                        "metadata.ownerReferences.name: Invalid value: \"\": name must not be empty",
                                        "metadata.ownerReferences.uid: Invalid value: \"\": uid must not be empty"));

  // The first controller found is kept and each later one is reported against it: a, b and c give
  // two errors, "a and b" and "a and c", never "b and c". The shared UID plays no part.
  std::vector<TestOwnerReference> three;
  for (const char* n : {"a", "b", "c"}) three.push_back({"v1", "Pod", n, "u", true});
  auto controllers = ValidateOwnerReferences(three, p);
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[0].detail,
            "Only one reference can have Controller set to true. Found \"true\" in references for a and b");
  EXPECT_EQ(controllers[1].detail,
            "Only one reference can have Controller set to true. Found \"true\" in references for a and c");
}

TEST(Finalizers, Rules) {
  Path p = kMeta.Child("finalizers");
  // Each of the two finalizers is acceptable alone; the fault is their combination, so the whole
  // list is the bad value.
  auto both = ValidateFinalizers({"orphan", "foregroundDeletion"}, p);
  EXPECT_THAT(Texts(both), ElementsAre("metadata.finalizers: Invalid value: []string{\"orphan\", \"foregroundDeletion\"}: "
                                       "finalizer orphan and foregroundDeletion cannot be both set"));
  EXPECT_THAT(ValidateFinalizers({"a/b/c"}, p), ::testing::SizeIs(1));
  // New list first, old list second. Taking {"x"} from {"x", "b", "a"} leaves two additions,
  // printed sorted as a, b although given as b, a.
  EXPECT_THAT(Texts(ValidateNoNewFinalizers({"x", "b", "a"}, {"x"}, p)),
              ElementsAre("metadata.finalizers: Forbidden: no new finalizers can be added if the object is being "
                          "deleted, found new finalizers []string{\"a\", \"b\"}"));
  // Removing "y" is allowed, because a deletion can finish only as finalizers go away.
  EXPECT_THAT(ValidateNoNewFinalizers({"x"}, {"x", "y"}, p), IsEmpty());
}

TEST(Initializers, CreateAndUpdate) {
  Path p = kMeta.Child("initializers");
  using Inits = std::optional<TestInitializers>;
  EXPECT_THAT(ValidateInitializers(Inits{}, p), IsEmpty());
  // Present, but with neither pending entries nor a result: the missing pending list prints as
  // "null".
  EXPECT_THAT(Texts(ValidateInitializers(Inits{TestInitializers{}}, p)),
              ElementsAre("metadata.initializers.pending: Invalid value: \"null\": must be non-empty when result is not set"));
  // Two independent faults: the first name is good, so the error carries index [1], and a result
  // other than "Failure" is refused as well.
  TestInitializers bad{Names{{"ok.example.com"}, {"a/b/c"}}, TestStatus{"Success"}};
  EXPECT_THAT(Texts(ValidateInitializers(Inits{bad}, p)),
              ElementsAre(::testing::StartsWith("metadata.initializers.pending[1]: Invalid value: \"a/b/c\""),
                          "metadata.initializers.result.status: Invalid value: \"Success\": must be 'Failure'"));

  TestInitializers pending{Names{{"x"}}, {}};
  // The new value is the first argument and the old one the second. Initializers cannot be added
  // to an object that has none, while the reverse step two lines down, clearing them, is how
  // initialization ends.
  EXPECT_THAT(Texts(ValidateInitializersUpdate(Inits{pending}, Inits{}, p)),
              ElementsAre("metadata.initializers: Invalid value: \"null\": field is immutable once initialization has completed"));
  EXPECT_THAT(ValidateInitializersUpdate(Inits{}, Inits{pending}, p), IsEmpty());
  // The leading {} leaves Pending absent, so these two records carry a result alone.
  TestInitializers failed{{}, TestStatus{"Failure"}};
  TestInitializers other{{}, TestStatus{"Other"}};
  EXPECT_THAT(ValidateInitializersUpdate(Inits{failed}, Inits{pending}, p), IsEmpty());
  // A first result must be a failure, as on create.
  EXPECT_THAT(Texts(ValidateInitializersUpdate(Inits{other}, Inits{pending}, p)),
              ElementsAre("metadata.initializers.result.status: Invalid value: \"Other\": must be 'Failure'"));
  // Once a result is stored it may not change: going from "Failure" to "Other" gives one error.
  EXPECT_THAT(ValidateInitializersUpdate(Inits{other}, Inits{failed}, p), ::testing::SizeIs(1));
}

// Baseline that passes the create rules for a namespaced kind and, compared with a copy of itself,
// the update rules. ResourceVersion is filled because an update without it is refused.
TestMeta Valid() {
  TestMeta m;
  m.Name = "web";
  m.Namespace = "default";
  m.UID = "uid-1";
  m.ResourceVersion = "7";
  m.CreationTimestamp = {100};
  m.Labels = {{"app", "web"}};
  return m;
}

TEST(ObjectMeta, CreateRules) {
  // The flag says whether the kind lives in namespaces, and the function passed after it decides
  // which names are legal.
  EXPECT_THAT(ValidateObjectMeta(Valid(), true, NameIsDNSSubdomain, kMeta), IsEmpty());

  TestMeta nameless = Valid();
  // A good GenerateName does not replace the name: at this point Name must already be filled,
  // whatever the message suggests.
  nameless.Name.clear();
  nameless.GenerateName = "web-";
  EXPECT_THAT(Texts(ValidateObjectMeta(nameless, true, NameIsDNSSubdomain, kMeta)),
              ElementsAre("metadata.name: Required value: name or generateName is required"));

  TestMeta no_ns = Valid();
  no_ns.Namespace.clear();
  EXPECT_THAT(Texts(ValidateObjectMeta(no_ns, true, NameIsDNSSubdomain, kMeta)),
              ElementsAre("metadata.namespace: Required value"));
  // The same record that passed above fails once the kind is said to have no namespace, because
  // "default" is set.
  EXPECT_THAT(Texts(ValidateObjectMeta(Valid(), false, NameIsDNSSubdomain, kMeta)),
              ElementsAre("metadata.namespace: Forbidden: not allowed on this type"));

  // Every fault is reported, in the fixed order of the rules.
  TestMeta bad = Valid();
  bad.GenerateName = "Bad-";
  bad.Name = "Bad";
  bad.Namespace = "Bad";
  bad.ClusterName = "1c";
  // Below the lowest allowed value, 0; the other members of this record each break one more rule.
  bad.Generation = -1;
  bad.Labels = {{"app", "-x"}};
  bad.Annotations = {{"a/b/c", ""}};
  bad.OwnerReferences = {{"v1", "Event", "e", "u", {}}};
  bad.Initializers = TestInitializers{};  // present but empty: a fault of its own
  bad.Finalizers = {"orphan", "foregroundDeletion"};
  // Only the paths are collected, since this part is about which rules fire and in what order; ten
  // faults give ten paths.
  std::vector<std::string> fields;
  for (const Error& e : ValidateObjectMeta(bad, true, NameIsDNSSubdomain, kMeta)) fields.push_back(e.field);
  EXPECT_THAT(fields, ElementsAre("metadata.generateName", "metadata.name", "metadata.namespace", "metadata.clusterName",
                                  "metadata.generation", "metadata.labels", "metadata.annotations",
                                  "metadata.ownerReferences", "metadata.initializers.pending",
                                  "metadata.finalizers"));
  // Index 4 follows from the order just checked: generateName, name, namespace and clusterName
  // take 0 to 3.
  auto gen = ValidateObjectMeta(bad, true, NameIsDNSSubdomain, kMeta)[4];
  EXPECT_EQ(gen.String(), "metadata.generation: Invalid value: -1: must be greater than or equal to 0");

  TestMeta path_name = Valid();
  path_name.Name = "a/b";
  // With another name function the complaint about the name changes too: this one objects to the
  // slash alone.
  EXPECT_THAT(Texts(ValidateObjectMeta(path_name, true, ValidatePathSegmentName, kMeta)),
              ElementsAre("metadata.name: Invalid value: \"a/b\": may not contain '/'"));
}

TEST(ObjectMeta, UpdateRepairsAndChecks) {
  {  // an empty UID and a changed creation time keep the stored values
    // Neither record can be const, because the update check may write to both of them: a repair
    // usually fills `now`, but an unset stored creation time is filled in `old`.
    TestMeta old = Valid(), now = Valid();
    now.UID.clear();
    now.CreationTimestamp = {5};
    EXPECT_THAT(ValidateObjectMetaUpdate(now, old, kMeta), IsEmpty());
    EXPECT_EQ(now.UID, "uid-1");
    EXPECT_EQ(now.CreationTimestamp.sec, 100);
  }
  {  // an unset stored creation time takes the new one
    TestMeta old = Valid(), now = Valid();
    old.CreationTimestamp = {};
    now.CreationTimestamp = {9};
    EXPECT_THAT(ValidateObjectMetaUpdate(now, old, kMeta), IsEmpty());
    // The write goes to the stored record here, which then agrees with the new one, so no
    // immutability error follows.
    EXPECT_EQ(old.CreationTimestamp.sec, 9);
  }
  {  // dropping the deletion time and grace period of an object being deleted is repaired
    TestMeta old = Valid(), now = Valid();
    old.DeletionTimestamp = TestTime{50};
    old.DeletionGracePeriodSeconds = 30;
    EXPECT_THAT(ValidateObjectMetaUpdate(now, old, kMeta), IsEmpty());
    EXPECT_EQ(now.DeletionGracePeriodSeconds, 30);
  }
  // Each case alters a fresh valid pair in one respect and must produce exactly one error, which
  // shows that the change trips no second rule.
  struct Case {
    const char* name;
    std::function<void(TestMeta& now, TestMeta& old)> change;
    // Compared as a prefix, so a case may leave out the tail of a long message, as the labels case
    // does.
    std::string error;
  } cases[] = {
      {"uid", [](TestMeta& n, TestMeta&) { n.UID = "other"; },
       "metadata.uid: Invalid value: \"other\": field is immutable"},
      {"name", [](TestMeta& n, TestMeta&) { n.Name = "db"; }, "metadata.name: Invalid value: \"db\": field is immutable"},
      {"deletion time", [](TestMeta& n, TestMeta&) { n.DeletionTimestamp = TestTime{7}; },
       "metadata.deletionTimestamp: Invalid value: t7: field is immutable; may only be changed via deletion"},
      {"grace", [](TestMeta& n, TestMeta&) { n.DeletionGracePeriodSeconds = 3; },
       "metadata.deletionGracePeriodSeconds: Invalid value: 3: field is immutable; may only be changed via deletion"},
      {"finalizer while deleting",
       [](TestMeta& n, TestMeta& o) {
         // Only the old record is marked as being deleted. The repair carries that time over to
         // the new one, so the added finalizer is the only fault.
         o.DeletionTimestamp = TestTime{50};
         n.Finalizers = {"x"};
       },
       "metadata.finalizers: Forbidden: no new finalizers can be added if the object is being deleted, found new "
       "finalizers []string{\"x\"}"},
      {"resource version", [](TestMeta& n, TestMeta&) { n.ResourceVersion.clear(); },
       "metadata.resourceVersion: Invalid value: \"\": must be specified for an update"},
      {"generation",
       [](TestMeta& n, TestMeta& o) {
         // Both numbers are at least 0, so stepping from 4 back to 3 breaks only the rule against
         // decrementing.
         o.Generation = 4;
         n.Generation = 3;
       },
       "metadata.generation: Invalid value: 3: must not be decremented"},
      {"initializers added", [](TestMeta& n, TestMeta&) { n.Initializers = TestInitializers{Names{{"x"}}, {}}; },
       "metadata.initializers: Invalid value: \"null\": field is immutable once initialization has completed"},
      {"labels", [](TestMeta& n, TestMeta&) { n.Labels = {{"a b", "v"}}; }, "metadata.labels: Invalid value: \"a b\""},
  };
  for (const auto& c : cases) {
    TestMeta old = Valid(), now = Valid();
    // The callback takes the new record first, like the function under test; both parameters have
    // the same type, so a swap would compile.
    c.change(now, old);
    auto errs = Texts(ValidateObjectMetaUpdate(now, old, kMeta));
    ASSERT_EQ(errs.size(), 1u) << c.name << ": " << ::testing::PrintToString(errs);
    // rfind with position 0 can match only at the start, which makes this a "starts with" test.
    EXPECT_EQ(errs[0].rfind(c.error, 0), 0u) << c.name << ": " << errs[0];
  }
  TestMeta old = Valid(), now = Valid();
  old.Initializers = TestInitializers{Names{{"x"}}, {}};
  EXPECT_THAT(ValidateObjectMetaUpdate(now, old, kMeta), IsEmpty());  // initialization finished
}

TEST(ObjectMeta, UpdateWithRepairsOffCopiesNothing) {
  TestMeta old = Valid(), now = Valid();
  now.UID.clear();
  now.CreationTimestamp = {5};
  old.DeletionTimestamp = TestTime{50};
  // The switch outlives this test, so it is turned back on before the first ASSERT; a failing
  // ASSERT returns at once and would leave repairs off for the tests that follow.
  SetRepairMalformedUpdates(false);
  auto errs = Texts(ValidateObjectMetaUpdate(now, old, kMeta));
  SetRepairMalformedUpdates(true);
  // Two errors for the UID and one for the creation time. The deletion time that `now` lacks is
  // not counted as a fault, even though nothing restores it.
  ASSERT_EQ(errs.size(), 3u) << ::testing::PrintToString(errs);
  EXPECT_EQ(errs[0], "metadata.uid: Invalid value: \"\": field is immutable");  // first, before the other rules
  EXPECT_EQ(errs[1], "metadata.uid: Invalid value: \"\": field is immutable");
  EXPECT_EQ(errs[2].rfind("metadata.creationTimestamp: Invalid value: ", 0), 0u) << errs[2];
  EXPECT_EQ(now.UID, "");
  EXPECT_EQ(now.CreationTimestamp.sec, 5);
  EXPECT_FALSE(now.DeletionTimestamp.has_value());
}

}  // namespace
}  // namespace unicorv::machinery::api::validation
