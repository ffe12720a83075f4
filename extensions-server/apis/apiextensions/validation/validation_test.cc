/*
 * Exercises the definition validators and the condition and finalizer helpers on in-memory
 * objects, with no server or store. The validation cases start from one valid definition, change
 * it, and compare the errors, flattened to strings, with the expected list, so a missing, extra or
 * reordered error fails the case. Update cases run twice, before and after the definition is
 * established, because that condition decides which spec fields are frozen. The helper test
 * instead carries one definition through a sequence of changes, so its steps depend on their
 * order.
 */
#include "extensions-server/apis/apiextensions/validation/validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "extensions-server/apis/apiextensions/helpers.h"

namespace unicorv::extensions_server::apis::apiextensions::validation {
namespace {

namespace field = machinery::util::validation::field;

// Baseline that passes every create rule, so a case's errors come from its own change alone. The
// name has to be plural + "." + group: "widgets" + "." + "stable.sample.test".
CustomResourceDefinition Valid() {
  CustomResourceDefinition crd;
  crd.ObjectMeta.Name = "widgets.stable.sample.test";
  crd.ObjectMeta.ResourceVersion = "1";
  crd.Spec.Group = "stable.sample.test";
  crd.Spec.Version = "v1";
  crd.Spec.Scope = kNamespaceScoped;
  // Positional order is plural, singular, short names, kind, list kind. Swapping the last two
  // would still compile.
  crd.Spec.Names = {"widgets", "widget", {"wd"}, "Widget", "WidgetList"};
  return crd;
}

// "type field detail" of every error, in order.
std::vector<std::string> Describe(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) {
    // An empty detail adds no trailing space, so an empty scope reads exactly "FieldValueRequired
    // spec.scope".
    out.push_back(std::string(field::ErrorTypeValue(e.type)) + " " + e.field + (e.detail.empty() ? "" : " " + e.detail));
  }
  return out;
}

TEST(ValidateCustomResourceDefinition, Create) {
  // Compared as a whole string, so the two spaces before "or 'abc-123'" are part of the expected
  // message.
  const std::string dns1035 =
      "a DNS-1035 label must consist of lower case alphanumeric characters or '-', and must start and end "
      "with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex used for validation is "
      "'[a-z]([-a-z0-9]*[a-z0-9])?')";
  struct Case {
    const char* name;
    std::function<void(CustomResourceDefinition&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"valid", [](auto&) {}, {}},
      {"name is not plural.group", [](auto& c) { c.ObjectMeta.Name = "widget.stable.sample.test"; },
       {"FieldValueInvalid metadata.name must be spec.names.plural+\".\"+spec.group"}},
      {"only a generated name",
       [](auto& c) {
         // Clearing the name yields two errors in this order: "widgets-" is not plural.group, and
         // a generated name does not stand in for the required name.
         c.ObjectMeta.Name.clear();
         c.ObjectMeta.GenerateName = "widgets-";
       },
       {"FieldValueInvalid metadata.generateName must be spec.names.plural+\".\"+spec.group",
        "FieldValueRequired metadata.name name or generateName is required"}},
      {"namespace given", [](auto& c) { c.ObjectMeta.Namespace = "default"; },
       {"FieldValueForbidden metadata.namespace not allowed on this type"}},
      {"group without a dot",
       [](auto& c) {
         c.Spec.Group = "sample";
         // The name follows the new group, "widgets" + "." + "sample", so that only the dot rule
         // is broken.
         c.ObjectMeta.Name = "widgets.sample";
       },
       {"FieldValueInvalid spec.group should be a domain with at least one dot"}},
      {"version with a dot", [](auto& c) { c.Spec.Version = "v1.0"; },
       {"FieldValueInvalid spec.version " + dns1035}},
      {"scope in lower case", [](auto& c) { c.Spec.Scope = "cluster"; },
       {"FieldValueNotSupported spec.scope supported values: Cluster, Namespaced"}},
      {"empty scope", [](auto& c) { c.Spec.Scope.clear(); }, {"FieldValueRequired spec.scope"}},
      {"empty kind", [](auto& c) { c.Spec.Names.Kind.clear(); }, {"FieldValueRequired spec.names.kind"}},
      {"kind not a label", [](auto& c) { c.Spec.Names.Kind = "Foo_Bar"; },
       {"FieldValueInvalid spec.names.kind may have mixed case, but should otherwise match: " + dns1035}},
      {"kind and list kind the same", [](auto& c) { c.Spec.Names.ListKind = "Widget"; },
       {"FieldValueInvalid spec.names.listKind kind and listKind may not be the same"}},
      {"empty short name", [](auto& c) { c.Spec.Names.ShortNames = {"wd", ""}; },
       {"FieldValueInvalid spec.names.shortNames[1] " + dns1035}},
      {"upper-case accepted plural", [](auto& c) { c.Status.AcceptedNames.Plural = "Widgets"; },
       {"FieldValueInvalid status.acceptedNames.plural " + dns1035}},
      {"any condition", [](auto& c) { c.Status.Conditions = {{"Whatever", "Maybe", {}, "Because", ""}}; }, {}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    CustomResourceDefinition crd = Valid();
    c.change(crd);
    EXPECT_EQ(Describe(ValidateCustomResourceDefinition(crd)), c.want) << c.name;
  }
  // An upper-case group gives the subdomain messages, not the dot rule.
  CustomResourceDefinition upper = Valid();
  upper.Spec.Group = "Sample.test";
  // Kept equal to plural + "." + group, so the name rule does not fire. Metadata errors may still
  // come first, which is why only the last error is examined.
  upper.ObjectMeta.Name = "widgets.Sample.test";
  auto errs = ValidateCustomResourceDefinition(upper);
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs.back().field, "spec.group");
  EXPECT_NE(errs.back().detail, "should be a domain with at least one dot");
}

// Each change is tried against both states of the definition. Version, scope and kind are free
// until it is established; the plural is refused in both states, and a change to status alone in
// neither.
TEST(ValidateCustomResourceDefinition, UpdateFreezesVersionScopeAndKindOnceEstablished) {
  struct Case {
    const char* name;
    std::function<void(CustomResourceDefinition&)> change;
    std::vector<std::string> before_established, after_established;
  } cases[] = {
      {"version", [](auto& c) { c.Spec.Version = "v2"; }, {},
       {"FieldValueInvalid spec.version field is immutable"}},
      {"scope", [](auto& c) { c.Spec.Scope = kClusterScoped; }, {}, {"FieldValueInvalid spec.scope field is immutable"}},
      {"kind",
       [](auto& c) {
         // Kind and list kind change together, yet only the kind is reported afterwards: the list
         // kind is not frozen.
         c.Spec.Names.Kind = "Gadget";
         c.Spec.Names.ListKind = "GadgetList";
       },
       {},
       {"FieldValueInvalid spec.names.kind field is immutable"}},
      {"plural", [](auto& c) { c.Spec.Names.Plural = "gadgets"; },
       {"FieldValueInvalid spec.names.plural field is immutable"},
       {"FieldValueInvalid spec.names.plural field is immutable"}},
      {"status only", [](auto& c) { c.Status.AcceptedNames.Plural = "widgets"; }, {}, {}},
  };
  for (const auto& c : cases) {
    for (bool established : {false, true}) {
      CustomResourceDefinition old = Valid();
      // Set before the copy below, so the old and the new object both carry the condition.
      if (established) SetCRDCondition(&old, {kEstablished, kConditionTrue, {}, "", ""});
      CustomResourceDefinition now = old;
      c.change(now);
      EXPECT_EQ(Describe(ValidateCustomResourceDefinitionUpdate(now, old)),
                established ? c.after_established : c.before_established)
          << c.name << (established ? " (established)" : "");
    }
  }
}

TEST(ValidateCustomResourceDefinition, StatusUpdateChecksOnlyMetadataAndStatus) {
  CustomResourceDefinition old = Valid();
  CustomResourceDefinition now = old;
  now.Spec.Scope = "nonsense";  // the status strategy puts the stored spec back
  now.Status.AcceptedNames.Kind = "Bad_Kind";
  auto errs = Describe(ValidateUpdateCustomResourceDefinitionStatus(now, old));
  // Exactly one error shows that the bad scope was passed over.
  ASSERT_EQ(errs.size(), 1u);
  // rfind with position 0 matches only at the start, a prefix test that leaves out the long label
  // text.
  EXPECT_EQ(errs[0].rfind("FieldValueInvalid status.acceptedNames.kind may have mixed case", 0), 0u) << errs[0];
}

TEST(CRDConditions, SetFindRemoveAndFinalizers) {
  CustomResourceDefinition crd;
  const metav1::Time t1 = metav1::Time::Unix(100, 0);
  const metav1::Time t2 = metav1::Time::Unix(200, 0);
  SetCRDCondition(&crd, {kEstablished, kConditionFalse, {}, "A", "a"});
  EXPECT_TRUE(FindCRDCondition(crd, kEstablished)->LastTransitionTime.IsZero());  // appended as given
  // False to True is a change of status, so the given time t1 is taken. The next call keeps True:
  // the time stays t1 although t2 is given, while the reason still moves from "B" to "C".
  SetCRDCondition(&crd, {kEstablished, kConditionTrue, t1, "B", "b"});
  SetCRDCondition(&crd, {kEstablished, kConditionTrue, t2, "C", "c"});  // same status: time kept
  const auto* e = FindCRDCondition(crd, kEstablished);
  EXPECT_EQ(e->LastTransitionTime, t1);
  EXPECT_EQ(e->Reason, "C");
  SetCRDCondition(&crd, {kEstablished, kConditionFalse, {}, "D", "d"});  // changed: the new (zero) time
  EXPECT_TRUE(FindCRDCondition(crd, kEstablished)->LastTransitionTime.IsZero());

  // With two of one type, the first is the one acted on; removal takes both.
  crd.Status.Conditions->push_back({kEstablished, kConditionTrue, {}, "", ""});
  // Pushed straight into the list, because SetCRDCondition would update an existing entry of the
  // same type instead of adding a second one.
  crd.Status.Conditions->push_back({kTerminating, kConditionTrue, {}, "", ""});
  // The first Established entry is False and hides the True one behind it.
  EXPECT_FALSE(IsCRDConditionTrue(crd, kEstablished));
  SetCRDCondition(&crd, {kEstablished, kConditionFalse, t2, "E", "e"});
  EXPECT_EQ((*crd.Status.Conditions)[0].Reason, "E");
  EXPECT_EQ((*crd.Status.Conditions)[1].Reason, "");
  RemoveCRDCondition(&crd, kEstablished);
  // Three entries went in, two of them Established; only Terminating is left.
  ASSERT_EQ(crd.Status.Conditions->size(), 1u);
  EXPECT_TRUE(IsCRDConditionTrue(crd, kTerminating));
  // An absent condition is not the same as one that is False.
  EXPECT_FALSE(IsCRDConditionPresentAndEqual(crd, kNamesAccepted, kConditionFalse));

  // Removing from a definition without conditions leaves an empty list.
  CustomResourceDefinition bare;
  RemoveCRDCondition(&bare, kEstablished);
  ASSERT_TRUE(bare.Status.Conditions.has_value());
  EXPECT_TRUE(bare.Status.Conditions->empty());
  RemoveCRDCondition(&crd, kNamesAccepted);
  EXPECT_EQ(crd.Status.Conditions->size(), 1u);

  // The finalizer is listed twice to show that removal takes each copy and keeps the others.
  crd.ObjectMeta.Finalizers = {kCustomResourceCleanupFinalizer, "other", kCustomResourceCleanupFinalizer};
  EXPECT_TRUE(CRDHasFinalizer(crd, kCustomResourceCleanupFinalizer));
  CRDRemoveFinalizer(&crd, kCustomResourceCleanupFinalizer);
  EXPECT_EQ(crd.ObjectMeta.Finalizers, std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace unicorv::extensions_server::apis::apiextensions::validation
