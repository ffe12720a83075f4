/*
 * Tests the policy from file to check: documents go through latest::DecodePolicy into the internal
 * form, and ValidatePolicy judges the result. The validation cases build policies directly, which
 * lets them reach the exact weight bounds. The codec cases pin which keys each form answers to,
 * what a missing kind or version means, and which keys the writer leaves out.
 */
#include "plugin/pkg/scheduler/api/validation/validation.h"

#include <gtest/gtest.h>

#include "machinery/runtime/codec.h"
#include "plugin/pkg/scheduler/api/latest/latest.h"

namespace unicorv::plugin::pkg::scheduler::api {
namespace {

base::Result<Policy> Decode(const std::string& doc) { return latest::DecodePolicy(doc); }

// Pins the text as well as the outcome: several errors are joined in brackets with commas, a
// single one stands bare. Priorities come before extenders, and the count of binders comes last.
TEST(ValidatePolicy, ReportsEveryProblemInOrder) {
  struct Case {
    const char* name;
    Policy policy;
    std::string want;  // empty: valid
  };
  auto prio = [](const char* n, int64_t w) { return PriorityPolicy{.Name = n, .Weight = w}; };
  auto ext = [](const char* url, int64_t w, const char* bind) {
    return ExtenderConfig{.URLPrefix = url, .Weight = w, .BindVerb = bind};
  };
  // The two admissible-weight cases sit on either side of kMaxWeight. In the case of two binders
  // the extender of weight 0 still counts as a binder, so both errors appear.
  const Case cases[] = {
      {"empty policy", {}, ""},
      {"two bad priority weights",
       {.Priorities = {prio("A", 0), prio("B", -1)}},
       "[Priority A should have a positive weight applied to it or it has overflown, "
       "Priority B should have a positive weight applied to it or it has overflown]"},
      {"largest admissible weight", {.Priorities = {prio("A", 922337203685477579)}}, ""},
      {"weight at the overflow bound",
       {.Priorities = {prio("A", 922337203685477580)}},
       "Priority A should have a positive weight applied to it or it has overflown"},
      {"two binders, one of weight 0",
       {.ExtenderConfigs = {ext("http://a", 0, "bind"), ext("http://b", 1, "bind")}},
       "[Priority for extender http://a should have a positive weight applied to it, "
       "Only one extender can implement bind, found 2]"},
      {"one binder", {.ExtenderConfigs = {ext("http://a", 1, "bind"), ext("http://b", 2, "")}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = validation::ValidatePolicy(c.policy);
    EXPECT_EQ(err.Text(), c.want);
    // Text and truth value must agree: a valid policy gives an error that is false and has empty
    // text.
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty());
  }
}

// One document that touches each record of the policy. The keys in "tlsConfig" are bare field
// names because ExtenderTLSConfig has the same table in both forms, and "unknownKey" shows that a
// key no field claims does not fail the decoding.
TEST(PolicyCodec, ReadsTheFileForm) {
  auto p = Decode(R"({
    "kind": "Policy", "apiVersion": "v1",
    "predicates": [
      {"name": "PodFitsPorts"},
      {"name": "TestServiceAffinity", "argument": {"serviceAffinity": {"labels": ["region"]}}},
      {"name": "TestLabelsPresence", "argument": {"labelsPresence": {"labels": ["foo"], "presence": true}}}
    ],
    "priorities": [
      {"name": "LeastRequestedPriority", "weight": 2},
      {"name": "RackSpread", "weight": 3, "argument": {"serviceAntiAffinity": {"label": "rack"}}},
      {"name": "TestLabelPreference", "weight": 4, "argument": {"labelPreference": {"label": "bar", "presence": false}}}
    ],
    "extenders": [{"urlPrefix": "https://127.0.0.1:12346/scheduler", "filterVerb": "filter",
                   "prioritizeVerb": "prioritize", "weight": 5, "BindVerb": "bind", "enableHttps": true,
                   "tlsConfig": {"Insecure": true, "CAFile": "/ca.pem"}, "httpTimeout": 1000000000,
                   "nodeCacheCapable": true, "unknownKey": 1}],
    "hardPodAffinitySymmetricWeight": 10
  })");
  ASSERT_TRUE(p.ok()) << p.status().message();
  ASSERT_EQ(p->Predicates.size(), 3u);
  // The comparison covers Argument too, so a predicate given by name alone must come out with no
  // argument, not an empty one.
  EXPECT_EQ(p->Predicates[0], (PredicatePolicy{.Name = "PodFitsPorts"}));
  EXPECT_EQ(p->Predicates[1].Argument->ServiceAffinity->Labels, std::vector<std::string>{"region"});
  // An argument kind the file leaves out stays unset, which tells it apart from one given with no
  // labels.
  EXPECT_FALSE(p->Predicates[1].Argument->LabelsPresence.has_value());
  EXPECT_TRUE(p->Predicates[2].Argument->LabelsPresence->Presence);
  ASSERT_EQ(p->Priorities.size(), 3u);
  EXPECT_EQ(p->Priorities[0].Weight, 2);
  EXPECT_EQ(p->Priorities[1].Argument->ServiceAntiAffinity->Label, "rack");
  EXPECT_EQ(p->Priorities[2].Argument->LabelPreference->Label, "bar");
  ASSERT_EQ(p->ExtenderConfigs.size(), 1u);
  const auto& e = p->ExtenderConfigs[0];
  // Compared as a whole, so members not listed here, such as ServerName, must have kept their
  // defaults.
  EXPECT_EQ(e, (ExtenderConfig{.URLPrefix = "https://127.0.0.1:12346/scheduler", .FilterVerb = "filter",
                               .PrioritizeVerb = "prioritize", .Weight = 5, .BindVerb = "bind", .EnableHttps = true,
                               .TLSConfig = ExtenderTLSConfig{.Insecure = true, .CAFile = "/ca.pem"},
                               .HTTPTimeout = 1000000000, .NodeCacheCapable = true}));
  EXPECT_EQ(p->HardPodAffinitySymmetricWeight, 10);
  // An error that converts to false is the valid outcome.
  EXPECT_FALSE(validation::ValidatePolicy(*p));
}

TEST(PolicyCodec, KeysMatchByteForByteAndVersionsAreChecked) {
  // Lower-case "bindVerb" names no field.
  auto lower = Decode(R"({"kind":"Policy","apiVersion":"v1","extenders":[{"urlPrefix":"u","bindVerb":"bind","weight":1}]})");
  ASSERT_TRUE(lower.ok()) << lower.status().message();
  // The misspelt key is dropped without an error, so the extender reads as one that does not bind.
  EXPECT_EQ(lower->ExtenderConfigs.at(0).BindVerb, "");

  EXPECT_FALSE(Decode(R"({"kind":"Policy","apiVersion":"v2"})").ok());
  EXPECT_FALSE(Decode("kind: Policy\napiVersion: v1\n").ok());  // JSON only

  // A file that leaves the kind out is a policy all the same.
  auto kindless = Decode(R"({"apiVersion":"v1","priorities":[{"name":"EqualPriority","weight":2}]})");
  ASSERT_TRUE(kindless.ok()) << kindless.status().message();
  EXPECT_EQ(kindless->Priorities.at(0), (PriorityPolicy{.Name = "EqualPriority", .Weight = 2}));

  // Without a version the document is the internal form, bare field names.
  auto internal = Decode(R"({"kind":"Policy","Priorities":[{"Name":"EqualPriority","Weight":1}]})");
  ASSERT_TRUE(internal.ok()) << internal.status().message();
  // Here the capitalised keys are the right ones; the v1 spelling "priorities" belongs to the
  // other table.
  EXPECT_EQ(internal->Priorities.at(0), (PriorityPolicy{.Name = "EqualPriority", .Weight = 1}));

  auto empty = Decode(R"({"kind":"Policy","apiVersion":"v1"})");
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  // TypeMeta takes part in this comparison, so the kind and version of the file must not remain in
  // the decoded policy.
  EXPECT_EQ(*empty, Policy{});
}

// The extender sets its prefix and nothing else, so each "omitempty" key of the table has an empty
// value to leave out.
TEST(PolicyCodec, WritesTheFileFormWithoutEmptyOptionalKeys) {
  Policy p;
  p.ExtenderConfigs.push_back({.URLPrefix = "http://x"});
  auto out = latest::EncodePolicy(p);
  ASSERT_TRUE(out.ok()) << out.status().message();
  // The space after the colon is part of the indented output this codec writes.
  EXPECT_NE(out->find("\"apiVersion\": \"v1\""), std::string::npos) << *out;
  EXPECT_NE(out->find("\"urlPrefix\""), std::string::npos) << *out;
  // This key carries no "omitempty", so it is written even for an empty verb.
  EXPECT_NE(out->find("\"BindVerb\""), std::string::npos) << *out;
  // The search runs over the whole text and minds letter case. "weight" can be absent because
  // there is no priority, whose weight is written even at 0, and because
  // "hardPodAffinitySymmetricWeight" has a capital W.
  for (const char* absent : {"filterVerb", "weight", "enableHttps", "tlsConfig", "httpTimeout", "nodeCacheCapable"}) {
    EXPECT_EQ(out->find(absent), std::string::npos) << absent << " in " << *out;
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::api
