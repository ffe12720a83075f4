/*
 * Checks the node affinity test from the annotation text through to the returned status and the
 * log line. Small builders assemble the JSON, a table runs it against one fixed set of node
 * labels, and a second test captures stderr to see the terms as they are logged.
 */
#include "pkg/volume/util/node_affinity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace unicorv::pkg::volume::util {
namespace {

using ::testing::HasSubstr;
namespace v1 = ::unicorv::pkg::api::v1;

v1::PersistentVolume WithAffinity(const std::string& json) {
  v1::PersistentVolume pv;
  pv.ObjectMeta.Name = "local-1";
  // Empty text leaves the annotation out altogether, which is how the "no annotation" case is
  // made.
  if (!json.empty()) pv.ObjectMeta.Annotations["volume.alpha.corvane.internal/node-affinity"] = json;
  return pv;
}

// Term("host", "n1") gives {"matchExpressions":[{"key":"host","operator":"In","values":["n1"]}]}.
// Nothing is escaped, so keys and values must not hold quotes or backslashes.
std::string Term(const std::string& key, const std::string& value) {
  return R"({"matchExpressions":[{"key":")" + key + R"(","operator":"In","values":[")" + value + R"("]}]})";
}

// Takes the list's inner text as it is: several terms are joined by commas by the caller, and "{}"
// makes a term without expressions.
std::string Required(const std::string& terms) {
  return R"({"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":[)" + terms + "]}}";
}

// Every required term must match the node: the terms hold together, and a
// term without expressions matches no node.
TEST(CheckNodeAffinity, EveryRequiredTermMustMatch) {
  // Cases that should match use host n1 and zone a; n2 and b are the values that miss. The
  // preferred-only case asks for n2 and is still admitted.
  const std::map<std::string, std::string> node{{"host", "n1"}, {"zone", "a"}};
  struct Case {
    const char* name;
    std::string annotation;
    std::vector<std::string> errors;  // substrings of the refusal; none: admitted
  } cases[] = {
      {"no annotation", "", {}},
      {"preferred part only",
       R"({"preferredDuringSchedulingIgnoredDuringExecution":[{"weight":1,"preference":)" + Term("host", "n2") + "}]}",
       {}},
      {"both terms match", Required(Term("host", "n1") + "," + Term("zone", "a")), {}},
      {"second term misses", Required(Term("host", "n1") + "," + Term("zone", "b")),
       {"NodeSelectorTerm [{Key:zone Operator:In Values:[b]}] does not match node labels"}},
      {"first term misses", Required(Term("host", "n2") + "," + Term("zone", "a")),
       {"host", "does not match node labels"}},
      {"term without expressions", Required("{}"), {"NodeSelectorTerm [] does not match node labels"}},
      {"undecodable", "{not json", {"Error getting storage node affinity: "}},
      // A member of the wrong type is an error, never skipped: skipping the
      // required part would admit the volume on every node.
      {"required part of the wrong type", R"({"requiredDuringSchedulingIgnoredDuringExecution":"host=n2"})",
       {"Error getting storage node affinity: "}},
      {"terms of the wrong type", R"({"requiredDuringSchedulingIgnoredDuringExecution":{"nodeSelectorTerms":{}}})",
       {"Error getting storage node affinity: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = CheckNodeAffinity(WithAffinity(c.annotation), node);
    if (c.errors.empty()) {
      EXPECT_TRUE(st.ok()) << st.ToString();
      continue;
    }
    // A wrongly admitted case ends the whole test here, since there would be no refusal text to
    // compare; the trace above names the case.
    ASSERT_FALSE(st.ok());
    for (const auto& want : c.errors) EXPECT_THAT(st.message(), HasSubstr(want));
  }
}

// The terms being matched are logged at verbosity 10 with their member names.
TEST(CheckNodeAffinity, LogsTheRequiredTerms) {
  base::InitLogging();
  const int was = base::Verbosity();
  // The terms' text is built only when level 10 is enabled, so the level must be raised before the
  // call.
  base::SetVerbosity(10);
  ::testing::internal::CaptureStderr();
  base::Status st = CheckNodeAffinity(WithAffinity(Required(Term("host", "n1"))), {{"host", "n1"}});
  std::string log = ::testing::internal::GetCapturedStderr();
  // Verbosity is global to the process, so it is put back for the tests that run after this one.
  base::SetVerbosity(was);
  EXPECT_TRUE(st.ok()) << st.ToString();
  EXPECT_THAT(log, HasSubstr("Match for RequiredDuringSchedulingIgnoredDuringExecution node selector terms "
                             "[{MatchExpressions:[{Key:host Operator:In Values:[n1]}]}]"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::util
