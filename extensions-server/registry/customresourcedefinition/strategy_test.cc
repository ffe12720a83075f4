// Selection of definitions in list and watch: labels, "metadata.name" and
// "metadata.namespace" (always empty for a definition); another kind is
// refused by the attribute function.
#include "extensions-server/registry/customresourcedefinition/strategy.h"

#include <gtest/gtest.h>

#include "extensions-server/apis/apiextensions/types.h"
#include "machinery/fields/fields.h"
#include "machinery/labels/labels.h"

namespace unicorv::extensions_server::registry::customresourcedefinition {
namespace {

// Runs label and field selectors against one definition, then checks that an object of another
// type gives an error and not a plain mismatch.
TEST(MatchCustomResourceDefinition, SelectsByLabelsNameAndTheEmptyNamespace) {
  api::CustomResourceDefinition crd;
  crd.ObjectMeta.Name = "widgets.stable.sample.test";
  crd.ObjectMeta.Labels = {{"owner", "team-a"}};
  // An empty string stands for no restriction on that side. "metadata.namespace=" matches because
  // the definition's namespace is empty, while "default" does not. "spec.group" is not among the
  // selectable fields, so it gives no match even though the selector itself parses.
  struct Case {
    const char* labels;
    const char* fields;
    bool match;
  } cases[] = {
      {"", "metadata.name=widgets.stable.sample.test", true},
      {"", "metadata.name=gizmos.stable.sample.test", false},
      {"", "metadata.namespace=", true},
      {"", "metadata.namespace=default", false},
      {"", "spec.group=stable.sample.test", false},
      {"owner=team-a", "metadata.name=widgets.stable.sample.test", true},
      {"owner=team-b", "", false},
  };
  for (const Case& c : cases) {
    auto label = machinery::labels::Parse(c.labels);
    auto fields = machinery::fields::ParseSelector(c.fields);
    // Both selectors must parse before they are dereferenced below.
    ASSERT_TRUE(label.ok() && fields.ok()) << c.labels << " " << c.fields;
    runtime::Object obj = runtime::Object::From(crd);
    auto got = MatchCustomResourceDefinition(*label, *fields).Matches(obj);
    // A mismatch is a successful result holding false, so the status is checked apart from the
    // value.
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.match) << c.labels << " " << c.fields;
  }

  // The list type is a near relative of the definition but still not one, which makes it a good
  // probe for the type check.
  runtime::Object other = runtime::Object::From(api::CustomResourceDefinitionList{});
  auto refused = MatchCustomResourceDefinition(machinery::labels::Selector::Everything(),
                                               *machinery::fields::ParseSelector("metadata.name=x"))
                     .Matches(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "given object is not a CustomResourceDefinition.");
}

}  // namespace
}  // namespace unicorv::extensions_server::registry::customresourcedefinition
