/*
 * Checks the registry through its public methods: name validation, lookups and their messages, the
 * weight limit, and the separation between a policy's entries and the registry. Each test builds
 * its own PluginRegistry where it needs one instead of using the process-wide Plugins(), so no
 * registration carries over between tests. Two stub functions stand in for real predicates and
 * priorities. Error messages are compared as text, so rewording one in the registry means changing
 * it here too.
 */
#include "plugin/pkg/scheduler/factory/plugins.h"

#include <gtest/gtest.h>

namespace unicorv::plugin::pkg::scheduler::factory {
namespace {

namespace v1 = ::unicorv::pkg::api::v1;

// Accepts every pod on every node, so a result that does not fit must come from some other
// predicate.
algorithm::FitResult Fits(const v1::Pod&, const algorithm::Metadata*, const schedulercache::NodeInfo*) {
  return algorithm::FitResult::Fits();
}

// A map function with a constant score. The tests look at weights and at whether a map is set, and
// do not call it.
base::Result<algorithm::HostPriority> One(const v1::Pod&, const algorithm::Metadata*, const schedulercache::NodeInfo*) {
  return algorithm::HostPriority{"", 1};
}

TEST(PluginRegistry, NamesMustMatchThePattern) {
  struct Case {
    const char* name;
    bool ok;
  };
  // "a" fails because the pattern needs two characters, and "a1\n" because the match must cover
  // the whole string, trailing newline included. "Ab-9-c" shows that hyphens are fine anywhere but
  // at the ends.
  for (const Case& c : {Case{"a", false}, Case{"a_b", false}, Case{"-ab", false}, Case{"ab-", false},
                        Case{"a.b", false}, Case{"a b", false}, Case{"a1\n", false}, Case{"a1", true}, Case{"Ab-9-c", true}}) {
    SCOPED_TRACE(c.name);
    PluginRegistry r;
    auto got = r.RegisterFitPredicate(c.name, Fits);
    // Success and failure are both checked against the table, so a looser pattern fails the test
    // just as a stricter one does.
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.status().message(), std::string("Algorithm name ") + c.name +
                                            " does not match the name validation regexp "
                                            "\"^[a-zA-Z0-9]([-a-zA-Z0-9]*[a-zA-Z0-9])$\".");
    }
  }
}

TEST(PluginRegistry, LookupsInNameOrderWithTheirErrors) {
  PluginRegistry r;
  ASSERT_TRUE(r.RegisterFitPredicate("P1", Fits).ok());
  // The null reduce function is accepted at registration; only the map function is given here.
  ASSERT_TRUE(r.RegisterPriorityFunction2("R1", One, nullptr, 1).ok());
  ASSERT_TRUE(r.RegisterPriorityFunction2("R1", One, nullptr, 7).ok());  // the second entry wins
  ASSERT_TRUE(r.RegisterAlgorithmProvider("Zed", {"P1"}, {"R1"}).ok());
  ASSERT_TRUE(r.RegisterAlgorithmProvider("Alpha", {}, {}).ok());
  PluginFactoryArgs args;

  // Both "Zz" and "Missing" are unknown. The set sorts to "Missing", "P1", "Zz", so "Missing" is
  // the one reported although it was written second.
  EXPECT_EQ(r.GetFitPredicateFunctions({"Zz", "Missing", "P1"}, args, nullptr).status().message(),
            "Invalid predicate name \"Missing\" specified - no corresponding function found");
  // Unlike the predicate message, this one shows the name without quotes.
  EXPECT_EQ(r.GetPriorityFunctionConfigs({"Nope"}, args, nullptr).status().message(),
            "Invalid priority name Nope specified - no corresponding function found");
  auto prios = r.GetPriorityFunctionConfigs({"R1"}, args, nullptr);
  ASSERT_TRUE(prios.ok());
  EXPECT_EQ(prios->at(0).Weight, 7);
  // Selecting nothing is a success with an empty result, not an error.
  EXPECT_TRUE(r.GetFitPredicateFunctions({}, args, nullptr)->empty());
  EXPECT_TRUE(r.GetPriorityFunctionConfigs({}, args, nullptr)->empty());
  // With no producer registered the call still returns something callable, and that yields null
  // metadata.
  EXPECT_EQ(r.GetPredicateMetadataProducer(args)(nullptr, {}), nullptr);

  EXPECT_EQ(r.GetAlgorithmProvider("None").status().message(), "plugin \"None\" has not been registered");
  // The provider's name comes from the user's configuration unchecked: it is
  // shown quoted, with its quotes and control bytes escaped.
  EXPECT_EQ(r.GetAlgorithmProvider("a\"b\n").status().message(), R"(plugin "a\"b\n" has not been registered)");
  EXPECT_EQ(r.GetFitPredicateFunctions({"x\"y"}, args, nullptr).status().message(),
            R"(Invalid predicate name "x\"y" specified - no corresponding function found)");
  EXPECT_EQ(r.GetAlgorithmProvider("Zed")->FitPredicateKeys, std::set<std::string>{"P1"});
  // Registered as Zed and then Alpha, so the output shows sorting and not insertion order.
  EXPECT_EQ(r.ListAlgorithmProviders(), "Alpha | Zed");
}

TEST(PluginRegistry, WeightTotalMustNotOverflow) {
  algorithm::PriorityConfig a, b;
  // INT64_MAX is 9223372036854775807, so this weight times 10 is 9223372036854775800 and leaves
  // room for 7. The other weight adds 10, which is too much, while this one alone still fits.
  a.Weight = INT64_MAX / 10;
  b.Weight = 1;
  EXPECT_EQ(ValidateSelectedConfigs({a, b}).message(), "Total priority of priority functions has overflown");
  EXPECT_TRUE(ValidateSelectedConfigs({a}).ok());
  b.Weight = INT64_MAX;  // the product alone overflows
  EXPECT_FALSE(ValidateSelectedConfigs({b}).ok());
}

TEST(PluginRegistry, PolicyEntriesAreErrorsAndStayInTheirConfiguration) {
  PluginRegistry r;
  ASSERT_TRUE(r.RegisterFitPredicate("Known", Fits).ok());
  ASSERT_TRUE(r.RegisterPriorityFunction2("LeastRequestedPriority", One, nullptr, 1).ok());
  struct Case {
    const char* name;
    api::PredicatePolicy policy;
    std::string want_error;
  };
  // An empty want_error marks a case that must succeed. The others give the start of the message,
  // so the name error can be listed without repeating the pattern.
  const Case cases[] = {
      {"registered, no argument", {.Name = "Known"}, ""},
      {"unregistered, no argument", {.Name = "Unknown"}, "Invalid configuration: Predicate type not found for Unknown"},
      {"argument without member", {.Name = "X1", .Argument = api::PredicateArgument{}},
       "Exactly 1 predicate argument is required, numArgs: 0, Predicate: X1"},
      {"argument with both members",
       {.Name = "X2", .Argument = api::PredicateArgument{.ServiceAffinity = api::ServiceAffinity{},
                                                         .LabelsPresence = api::LabelsPresence{}}},
       "Exactly 1 predicate argument is required, numArgs: 2, Predicate: X2"},
      // A name without argument is only looked up; with one, the argument
      // is checked before the name.
      {"bad name, no argument", {.Name = "x_y"}, "Invalid configuration: Predicate type not found for x_y"},
      {"bad name, one argument",
       {.Name = "x_y", .Argument = api::PredicateArgument{.LabelsPresence = api::LabelsPresence{}}},
       "Algorithm name x_y does not match the name validation regexp"},
      {"bad name, no argument member", {.Name = "x_y", .Argument = api::PredicateArgument{}},
       "Exactly 1 predicate argument is required, numArgs: 0, Predicate: x_y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so an entry added by one cannot make a later lookup succeed. The registry
    // can be shared because adding a policy entry does not change it.
    PolicyPlugins plugins;
    auto got = r.AddCustomFitPredicate(c.policy, &plugins);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.policy.Name);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.status().message().starts_with(c.want_error)) << got.status().message();
    }
  }

  // A label-presence entry named like a registered predicate replaces it in
  // its own configuration only.
  PolicyPlugins plugins;
  ASSERT_TRUE(r.AddCustomFitPredicate({.Name = "Known", .Argument = api::PredicateArgument{
                                           .LabelsPresence = api::LabelsPresence{{"zone"}, true}}},
                                      &plugins)
                  .ok());
  v1::Pod pod;
  // The node has no labels, so a predicate that requires "zone" to be present must reject it,
  // while the registered stub accepts it.
  auto node = std::make_shared<v1::Node>();
  schedulercache::NodeInfo info;
  ASSERT_TRUE(info.SetNode(node).ok());
  // The same name gives two answers depending on whether the policy's entries are passed. The
  // empty arguments hold null listers, which neither factory uses.
  EXPECT_FALSE(r.GetFitPredicateFunctions({"Known"}, {}, &plugins)->at("Known")(pod, nullptr, &info).fit);
  EXPECT_TRUE(r.GetFitPredicateFunctions({"Known"}, {}, nullptr)->at("Known")(pod, nullptr, &info).fit);

  // A policy's weight for a known priority belongs to that configuration.
  ASSERT_TRUE(r.AddCustomPriorityFunction({.Name = "LeastRequestedPriority", .Weight = 5}, &plugins).ok());
  // The policy's 5 is seen only through its own PolicyPlugins; the registry still answers with the
  // registered weight of 1.
  EXPECT_EQ(r.GetPriorityFunctionConfigs({"LeastRequestedPriority"}, {}, &plugins)->at(0).Weight, 5);
  EXPECT_EQ(r.GetPriorityFunctionConfigs({"LeastRequestedPriority"}, {}, nullptr)->at(0).Weight, 1);
  // A name without argument that an earlier entry of the same policy
  // defined is that entry, reused: with the later entry's weight.
  {
    PolicyPlugins own;
    ASSERT_TRUE(r.AddCustomFitPredicate({.Name = "Zoned", .Argument = api::PredicateArgument{
                                             .LabelsPresence = api::LabelsPresence{{"zone"}, true}}},
                                        &own)
                    .ok());
    // "Zoned" is not in the registry, so this succeeds only if the policy's own earlier entry is
    // consulted.
    auto again = r.AddCustomFitPredicate({.Name = "Zoned"}, &own);
    ASSERT_TRUE(again.ok()) << again.status().message();
    // The node is still rejected, so the second entry kept the label predicate of the first.
    EXPECT_FALSE(r.GetFitPredicateFunctions({"Zoned"}, {}, &own)->at("Zoned")(pod, nullptr, &info).fit);
    ASSERT_TRUE(r.AddCustomPriorityFunction({.Name = "Prefers", .Weight = 2, .Argument = api::PriorityArgument{
                                                 .LabelPreference = api::LabelPreference{"zone", true}}},
                                            &own)
                    .ok());
    auto reweighed = r.AddCustomPriorityFunction({.Name = "Prefers", .Weight = 3}, &own);
    ASSERT_TRUE(reweighed.ok()) << reweighed.status().message();
    auto configs = r.GetPriorityFunctionConfigs({"Prefers"}, {}, &own);
    ASSERT_TRUE(configs.ok()) << configs.status().message();
    // The second entry replaces the first, so the weight is 3, neither the old 2 nor a sum of 5.
    EXPECT_EQ(configs->at(0).Weight, 3);
    // The later entry had no argument, so a map can be present only if the earlier entry's factory
    // was carried over.
    EXPECT_TRUE(configs->at(0).Map);
    // Another policy's entries are not this one's.
    PolicyPlugins other;
    EXPECT_EQ(r.AddCustomFitPredicate({.Name = "Zoned"}, &other).status().message(),
              "Invalid configuration: Predicate type not found for Zoned");
  }
  EXPECT_EQ(r.AddCustomPriorityFunction({.Name = "Nope", .Weight = 1}, &plugins).status().message(),
            "Invalid configuration: Priority type not found for Nope");
  EXPECT_EQ(r.AddCustomPriorityFunction({.Name = "P2", .Weight = 1, .Argument = api::PriorityArgument{}}, &plugins)
                .status()
                .message(),
            "Exactly 1 priority argument is required, numArgs: 0, Priority: P2");
  // One bad name meets three different errors: without an argument it is only looked up, with an
  // empty argument the member count fails first, and only with a valid argument is the name itself
  // checked.
  const std::pair<api::PriorityPolicy, std::string> bad_names[] = {
      {{.Name = "x_y", .Weight = 1}, "Invalid configuration: Priority type not found for x_y"},
      {{.Name = "x_y", .Weight = 1, .Argument = api::PriorityArgument{}},
       "Exactly 1 priority argument is required, numArgs: 0, Priority: x_y"},
      {{.Name = "x_y", .Weight = 1, .Argument = api::PriorityArgument{.LabelPreference = api::LabelPreference{}}},
       "Algorithm name x_y does not match the name validation regexp"},
  };
  for (const auto& [policy, want] : bad_names) {
    // These entries can share plugins with the checks above because a failed call returns before
    // it writes anything.
    auto got = r.AddCustomPriorityFunction(policy, &plugins);
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_TRUE(got.status().message().starts_with(want)) << got.status().message();
  }
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::factory
