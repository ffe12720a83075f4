/*
 * Checks the validator and the storage selection on their own, without a store or server. The
 * table tests of the validator start from a Widget in namespace "ns", change it as the case says,
 * wrap it as a runtime object and compare the errors in order. The selection test keeps one object
 * and varies selectors and scope.
 */
#include "extensions-server/registry/customresource/strategy.h"

#include <gtest/gtest.h>

#include <functional>

#include "extensions-server/registry/customresource/types.h"
#include "machinery/fields/fields.h"
#include "machinery/labels/labels.h"

namespace unicorv::extensions_server::registry::customresource {
namespace {

namespace field = ::unicorv::machinery::util::validation::field;

const runtime::GroupVersionKind kWidget{"stable.sample.test", "v1", "Widget"};

// A widget that passes as it is when namespaced; a cluster-scoped case has to clear the namespace
// first.
CustomResource Widget(std::string ns, std::string name) {
  CustomResource cr;
  cr.TypeMeta.APIVersion = "stable.sample.test/v1";
  cr.TypeMeta.Kind = "Widget";
  cr.ObjectMeta.Namespace = std::move(ns);
  cr.ObjectMeta.Name = std::move(name);
  cr.ObjectMeta.ResourceVersion = "1";
  return cr;
}

// One expected error: its path, and, where this strategy owns the words,
// its whole text (the metadata rules' own words are not this test's).
struct Want {
  std::string field;
  std::string text;
};

// Errors are compared by position, so the order in the expected list matters. An empty text checks
// the path and leaves the wording open.
void ExpectErrors(const field::ErrorList& got, const std::vector<Want>& want, const std::string& name) {
  // Stops on a different count, because the loop indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size()) << name << ": " << (got.empty() ? "" : got.front().String());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].field, want[i].field) << name;
    if (!want[i].text.empty()) {
      EXPECT_EQ(got[i].String(), want[i].text) << name;
    }
  }
}

// An empty want list means the object must pass. The namespace rule is tried in both directions:
// missing where required, present where forbidden.
TEST(CustomResourceValidator, ObjectsMustCarryTheDefinitionsKindAndVersion) {
  struct Case {
    std::string name;
    bool namespaced;
    std::function<void(CustomResource&)> change;
    std::vector<Want> want;
  } cases[] = {
      {"as defined", true, [](CustomResource&) {}, {}},
      {"cluster-scoped as defined", false, [](CustomResource& cr) { cr.ObjectMeta.Namespace.clear(); }, {}},
      {"another kind", true, [](CustomResource& cr) { cr.TypeMeta.Kind = "Gadget"; },
       {{"kind", R"(kind: Invalid value: "Gadget": must be Widget)"}}},
      {"another version", true, [](CustomResource& cr) { cr.TypeMeta.APIVersion = "stable.sample.test/v2"; },
       {{"apiVersion", R"(apiVersion: Invalid value: "stable.sample.test/v2": must be stable.sample.test/v1)"}}},
      {"another group", true, [](CustomResource& cr) { cr.TypeMeta.APIVersion = "other.test/v1"; },
       {{"apiVersion", R"(apiVersion: Invalid value: "other.test/v1": must be stable.sample.test/v1)"}}},
      {"the kind is checked first", true,
       [](CustomResource& cr) {
         // Both fields are wrong but one error is expected, since the version is not compared once
         // the kind has failed.
         cr.TypeMeta.Kind = "Gadget";
         cr.TypeMeta.APIVersion = "other.test/v1";
       },
       {{"kind", ""}}},
      {"namespaced without a namespace", true, [](CustomResource& cr) { cr.ObjectMeta.Namespace.clear(); },
       {{"metadata.namespace", ""}}},
      {"cluster-scoped with a namespace", false, [](CustomResource&) {}, {{"metadata.namespace", ""}}},
      {"a name that is no subdomain", true, [](CustomResource& cr) { cr.ObjectMeta.Name = "Not_A_Name"; },
       {{"metadata.name", ""}}},
  };
  const rest::Context ctx;
  for (const auto& c : cases) {
    CustomResourceValidator v{c.namespaced, kWidget};
    CustomResource cr = Widget("ns", "w");
    c.change(cr);
    // Wrapped after the change, so the validator sees the changed object.
    runtime::Object obj = runtime::Object::From(cr);
    ExpectErrors(v.Validate(ctx, obj), c.want, c.name);
  }
}

// The old object stays the plain widget "w" in "ns"; only the new side is changed. Renaming it to
// "w2" gives an error at "metadata.name", while a new label gives none.
TEST(CustomResourceValidator, UpdatesKeepTheKindVersionAndIdentity) {
  struct Case {
    std::string name;
    std::function<void(CustomResource&)> change;
    std::vector<Want> want;
  } cases[] = {
      {"labels only", [](CustomResource& cr) { cr.ObjectMeta.Labels["a"] = "b"; }, {}},
      {"another kind", [](CustomResource& cr) { cr.TypeMeta.Kind = "Gadget"; },
       {{"kind", R"(kind: Invalid value: "Gadget": must be Widget)"}}},
      {"another version", [](CustomResource& cr) { cr.TypeMeta.APIVersion = "stable.sample.test/v2"; },
       {{"apiVersion", R"(apiVersion: Invalid value: "stable.sample.test/v2": must be stable.sample.test/v1)"}}},
      {"another name", [](CustomResource& cr) { cr.ObjectMeta.Name = "w2"; }, {{"metadata.name", ""}}},
  };
  const rest::Context ctx;
  CustomResourceValidator v{true, kWidget};
  for (const auto& c : cases) {
    CustomResource updated = Widget("ns", "w");
    c.change(updated);
    runtime::Object obj = runtime::Object::From(updated);
    runtime::Object old = runtime::Object::From(Widget("ns", "w"));
    ExpectErrors(v.ValidateUpdate(ctx, obj, old), c.want, c.name);
  }
}

// A CustomResourceList wrapped as an object is no CustomResource, so each call stops at the type
// check with one error. On update, a wrong type on either side is enough to be refused.
TEST(CustomResourceValidator, AnObjectOfAnotherTypeIsRefusedAtTheMetadata) {
  const rest::Context ctx;
  CustomResourceValidator v{true, kWidget};
  runtime::Object other = runtime::Object::From(CustomResourceList{});
  runtime::Object good = runtime::Object::From(Widget("ns", "w"));
  ExpectErrors(v.Validate(ctx, other), {{"metadata", ""}}, "create");
  ExpectErrors(v.ValidateUpdate(ctx, other, good), {{"metadata", ""}}, "update, new");
  ExpectErrors(v.ValidateUpdate(ctx, good, other), {{"metadata", ""}}, "update, old");
}

// List and watch select by labels, "metadata.name" and, for a namespaced
// resource only, "metadata.namespace"; any other field compares as empty.
TEST(MatchCustomResourceDefinitionStorage, SelectsByLabelsNameAndNamespaceOfNamespacedOnly) {
  // Both the name and the namespace are set, so the cluster-scoped cases show that the namespace
  // is left out of the fields, not that it was empty.
  CustomResource w = Widget("ns1", "w1");
  w.ObjectMeta.Labels = {{"tier", "front"}};
  struct Case {
    const char* labels;
    const char* fields;
    bool namespaced;
    bool match;
  } cases[] = {
      {"", "metadata.name=w1", true, true},
      {"", "metadata.name=w2", true, false},
      {"", "metadata.namespace=ns1", true, true},
      {"", "metadata.namespace=ns1", false, false},
      {"", "metadata.namespace=", false, true},
      {"", "spec.size=3", true, false},
      {"tier=front", "", true, true},
      {"tier=back", "metadata.name=w1", true, false},
  };
  // For "metadata.namespace=ns1" the object's "ns1" matches when namespaced; when cluster-scoped
  // the field counts as empty, so the same selector fails and "metadata.namespace=" matches.
  for (const Case& c : cases) {
    // A null typer is enough here, as matching uses the scope flag and the object.
    CustomResourceDefinitionStorageStrategy strategy(nullptr, c.namespaced, CustomResourceValidator{c.namespaced, kWidget});
    auto label = machinery::labels::Parse(c.labels);
    auto fields = machinery::fields::ParseSelector(c.fields);
    // Both parses must hold before the results are dereferenced below.
    ASSERT_TRUE(label.ok() && fields.ok()) << c.labels << " " << c.fields;
    runtime::Object obj = runtime::Object::From(w);
    auto got = strategy.MatchCustomResourceDefinitionStorage(*label, *fields).Matches(obj);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.match) << c.labels << " " << c.fields << (c.namespaced ? " namespaced" : " cluster");
  }
}

}  // namespace
}  // namespace unicorv::extensions_server::registry::customresource
