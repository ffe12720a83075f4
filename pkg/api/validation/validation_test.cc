/*
 * Exercises the metadata, relative path, finalizer and table functions on small hand-built records
 * and compares the returned errors as text through Texts. ElementsAre and ElementsAreArray match
 * in order, so an extra, missing or reordered error fails a test. The metadata tests share kMeta
 * as root path and Meta as base record. They also share the repair switch: the one test that turns
 * it off has to turn it on again, or update tests run after it would see unrepaired records.
 */
#include "pkg/api/validation/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Texts;

const Path kMeta = field::NewPath("metadata");

// Leaves uid, resource version and creation time at their defaults. The update tests rely on that:
// a record from here looks like one whose sender dropped those fields.
metav1::ObjectMeta Meta(std::string name, std::string ns = "default") {
  metav1::ObjectMeta m;
  m.Name = std::move(name);
  m.Namespace = std::move(ns);
  return m;
}

TEST(ObjectMeta, CreateRules) {
  struct Case {
    const char* what;
    metav1::ObjectMeta meta;
    bool namespaced;
    std::vector<std::string> want;
  };
  // The prefix "web-" passes the name check itself, because a trailing '-' counts as a letter in
  // prefix mode. The missing name is therefore the only error expected.
  metav1::ObjectMeta gen = Meta("");
  gen.GenerateName = "web-";
  metav1::ObjectMeta fins = Meta("a");
  // Each entry probes one rule. "foo" has no slash and is not standard, "corvane" is standard, and
  // "team-a/cleanup" is qualified. "a/b/c" has two slashes, so it fails as a qualified name at the
  // list, yet the per-entry rule passes it because it contains a slash. The last two are standard
  // names that exclude each other.
  fins.Finalizers = {"foo", "corvane", "team-a/cleanup", "a/b/c", "orphan", "foregroundDeletion"};
  // Paired with namespaced = false below, so having any namespace is the error.
  metav1::ObjectMeta cluster = Meta("a", "");
  cluster.Namespace = "ns";
  std::vector<Case> cases = {
      {"valid", Meta("web"), true, {}},
      {"generateName does not excuse an empty name",
       gen,
       true,
       {"metadata.name: Required value: name or generateName is required"}},
      {"namespace required", Meta("web", ""), true, {"metadata.namespace: Required value"}},
      {"namespace forbidden", cluster, false, {"metadata.namespace: Forbidden: not allowed on this type"}},
      {"finalizers: library rules at the list, standard names at each entry",
       fins,
       true,
       {"metadata.finalizers: Invalid value: \"a/b/c\": a qualified name must consist of alphanumeric characters, "
        "'-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  "
        "or '123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') with an optional "
        "DNS subdomain prefix and '/' (e.g. 'example.com/MyName')",
        "metadata.finalizers: Invalid value: []string{\"foo\", \"corvane\", \"team-a/cleanup\", \"a/b/c\", "
        "\"orphan\", \"foregroundDeletion\"}: finalizer orphan and foregroundDeletion cannot be both set",
        "metadata.finalizers[0]: Invalid value: \"foo\": name is neither a standard finalizer name nor is it fully "
        "qualified"}},
  };
  // An empty want list demands that no error at all is returned. The case's text is printed on
  // failure, since all cases share this one assertion.
  for (const Case& c : cases) {
    EXPECT_THAT(Texts(ValidateObjectMeta(c.meta, c.namespaced, ValidatePodName, kMeta)), ElementsAreArray(c.want))
        << c.what;
  }
}

// The new record lacks uid and creation time. Repair copies both from the stored record before the
// immutability checks run, so neither is reported and only the finalizer error is left.
TEST(ObjectMeta, UpdateRepairsThenChecks) {
  metav1::ObjectMeta old = Meta("web");
  old.UID = "u1";
  old.ResourceVersion = "5";
  old.CreationTimestamp = metav1::Time::Unix(100, 0);
  metav1::ObjectMeta now = Meta("web");
  now.ResourceVersion = "5";
  // Shows that the standard-name rule also runs on update. Adding a finalizer is allowed here
  // because the stored record has no deletion time.
  now.Finalizers = {"bad"};
  EXPECT_THAT(Texts(ValidateObjectMetaUpdate(now, old, kMeta)),
              ElementsAre("metadata.finalizers[0]: Invalid value: \"bad\": name is neither a standard finalizer name "
                          "nor is it fully qualified"));
  // The repair is written into the caller's record, not into a private copy, so its effect can be
  // read here after the call.
  EXPECT_EQ(now.UID, "u1");
  EXPECT_TRUE(now.CreationTimestamp.Equal(old.CreationTimestamp));

  // Repair fills only what is empty among uid and times. A different, non-empty uid stays and is
  // reported as a change, and an emptied resource version is reported rather than filled from "5".
  metav1::ObjectMeta changed = old;
  changed.UID = "u2";
  changed.ResourceVersion = "";
  EXPECT_THAT(Texts(ValidateObjectMetaUpdate(changed, old, kMeta)),
              ElementsAre("metadata.resourceVersion: Invalid value: \"\": must be specified for an update",
                          "metadata.uid: Invalid value: \"u2\": field is immutable"));
}

TEST(ObjectMeta, UpdateWithoutRepairReportsTheRecordAsSent) {
  // The switch is global state. It is set just before the call and restored before the results are
  // compared, so the window in which other code would see it off stays short.
  SetRepairMalformedUpdates(false);
  metav1::ObjectMeta old = Meta("web");
  old.UID = "u1";
  old.ResourceVersion = "5";
  old.CreationTimestamp = metav1::Time::Unix(100, 0);
  metav1::ObjectMeta now = Meta("web");
  now.ResourceVersion = "5";
  auto errs = Texts(ValidateObjectMetaUpdate(now, old, kMeta));
  SetRepairMalformedUpdates(true);
  // The uid error is expected twice, and the match counts repeats, so a single one would fail. The
  // timestamp error is matched by its start only, which leaves the printed time out of the
  // comparison.
  EXPECT_THAT(errs, ElementsAre("metadata.uid: Invalid value: \"\": field is immutable",
                                "metadata.uid: Invalid value: \"\": field is immutable",
                                ::testing::StartsWith("metadata.creationTimestamp: Invalid value: ")));
  EXPECT_EQ(now.UID, "");  // nothing copied in

  // The deletion, version and generation rules, in order, on the record as
  // sent: nothing of the stored deletion state is carried over first.
  SetRepairMalformedUpdates(false);
  old.DeletionTimestamp = metav1::Time::Unix(200, 0);
  old.DeletionGracePeriodSeconds = 10;
  old.Generation = 3;
  // Copied after the deletion fields of old are set, so the two records differ only in the five
  // fields changed below: deletion time 200 to 300, grace period 10 to 20, one added finalizer,
  // the version emptied and generation 3 to 2. Each change yields exactly one expected error; uid
  // and creation time match and stay silent.
  now = old;
  now.DeletionTimestamp = metav1::Time::Unix(300, 0);
  now.DeletionGracePeriodSeconds = 20;
  now.Finalizers = {"corvane"};
  now.ResourceVersion = "";
  now.Generation = 2;
  errs = Texts(ValidateObjectMetaUpdate(now, old, kMeta));
  SetRepairMalformedUpdates(true);
  EXPECT_THAT(errs,
              ElementsAre("metadata.deletionGracePeriodSeconds: Invalid value: 20: field is immutable; may only be "
                          "changed via deletion",
                          ::testing::AllOf(::testing::StartsWith("metadata.deletionTimestamp: Invalid value: "),
                                           ::testing::EndsWith(": field is immutable; may only be changed via deletion")),
                          "metadata.finalizers: Forbidden: no new finalizers can be added if the object is being "
                          "deleted, found new finalizers []string{\"corvane\"}",
                          "metadata.resourceVersion: Invalid value: \"\": must be specified for an update",
                          "metadata.generation: Invalid value: 2: must not be decremented"));
}

TEST(ObjectMeta, HasLabelAndImmutableAnnotation) {
  metav1::ObjectMeta m = Meta("a");
  m.Labels = {{"app", "web"}, {"tier", "db"}};
  EXPECT_THAT(ValidateHasLabel(m, kMeta, "app", "web"), IsEmpty());
  // A wrong value is Invalid and prints the whole label map in key order, while an absent key, as
  // with "zone" below, is Required. The key sits in brackets in the field path, unlike the dotted
  // annotation path further down.
  EXPECT_THAT(Texts(ValidateHasLabel(m, kMeta, "tier", "fe")),
              ElementsAre("metadata.labels[tier]: Invalid value: map[string]string{\"app\":\"web\", "
                          "\"tier\":\"db\"}: must be 'fe'"));
  EXPECT_THAT(Texts(ValidateHasLabel(m, kMeta, "zone", "x")),
              ElementsAre("metadata.labels[zone]: Required value: must be 'x'"));
  EXPECT_THAT(Texts(ValidateImmutableAnnotation("b", "a", "some-key", kMeta)),
              ElementsAre("metadata.annotations.some-key: Invalid value: \"b\": field is immutable"));
  EXPECT_THAT(ValidateImmutableAnnotation("a", "a", "some-key", kMeta), IsEmpty());
}

// The rules work on whole path segments: "a/.../b" and "a/..b" pass because no segment equals
// "..". "../x/.." gives one error despite two such segments, and ".." is reported as containing
// '..' rather than as starting with it. The absolute-path rule is independent, so "/.." gives two
// errors. The empty path passes, which lets callers report a missing path on their own.
TEST(RelativePaths, NonReserved) {
  const Path p = field::NewPath("p");
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"a/../b", {"p: Invalid value: \"a/../b\": must not contain '..'"}},
      {"../x/..", {"p: Invalid value: \"../x/..\": must not contain '..'"}},
      {"..foo", {"p: Invalid value: \"..foo\": must not start with '..'"}},
      {"..", {"p: Invalid value: \"..\": must not contain '..'"}},
      {"/abs", {"p: Invalid value: \"/abs\": must be a relative path"}},
      {"/..", {"p: Invalid value: \"/..\": must be a relative path", "p: Invalid value: \"/..\": must not contain '..'"}},
      {"a/.../b", {}},
      {"a/..b", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Texts(validateLocalNonReservedPath(c.path, p)), ElementsAreArray(c.want)) << c.path;
  }
}

TEST(Finalizers, NamespaceFinalizerName) {
  const Path p = field::NewPath("spec", "finalizers").Index(0);
  EXPECT_THAT(validateFinalizerName("corvane", p), IsEmpty());
  EXPECT_THAT(validateFinalizerName("example.com/x", p), IsEmpty());
  EXPECT_THAT(Texts(validateFinalizerName("foo", p)),
              ElementsAre("spec.finalizers[0]: Invalid value: \"foo\": name is neither a standard finalizer name nor "
                          "is it fully qualified"));
  // The empty name fails both rules.
  EXPECT_EQ(validateFinalizerName("", p).size(), 3u);
}

TEST(Tables, SortedListsAndPatterns) {
  EXPECT_THAT(List(KnownServiceTypes()), ElementsAre("ClusterIP", "ExternalName", "LoadBalancer", "NodePort"));
  // "1" sorts before "1m" because a string comes before any longer string that it begins.
  EXPECT_THAT(List(CPUDivisorValues()), ElementsAre("1", "1m"));
  EXPECT_EQ(PartitionRangeMessage(), "must be between 1 and 255, inclusive");
  for (const char* ok : {"kernel.shm_rmid_forced", "net.ipv4.ip_local_port_range", "a", "a-b_c.d9"}) {
    EXPECT_TRUE(IsSysctlName(ok)) << ok;
  }
  // In order: no segment at all, an empty first, last and middle segment, an upper-case letter, a
  // segment ending in '-', one starting with '_', and a character outside the allowed set.
  for (const char* bad : {"", ".a", "a.", "a..b", "Kernel.x", "a-.b", "_a", "a/b"}) {
    EXPECT_FALSE(IsSysctlName(bad)) << bad;
  }
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
