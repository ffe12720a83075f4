/*
 * Pins down the exact errors, and their order, that event validation returns on create and update.
 * Events come from MakeEvent and error lists are flattened to strings by Texts. Pod and Node must
 * resolve through the core registry, so the cases depend on the core group being installed before
 * the tests run.
 */
#include "pkg/api/validation/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Texts;

// The fixed name e.1 is a valid DNS subdomain, so any error in the table below comes from the
// namespaces or the kind.
Event MakeEvent(std::string ns, std::string kind, std::string api_version, std::string object_ns) {
  Event e;
  e.ObjectMeta.Name = "e.1";
  e.ObjectMeta.Namespace = std::move(ns);
  e.InvolvedObject.Kind = std::move(kind);
  e.InvolvedObject.APIVersion = std::move(api_version);
  e.InvolvedObject.Namespace = std::move(object_ns);
  return e;
}

class EventTest : public ::testing::Test {};

TEST_F(EventTest, NamespaceAgreementAndScope) {
  struct Case {
    Event event;
    std::vector<std::string> want;
  };
  // Error order matters to the matcher: a Pod without a namespace in team fails agreement first,
  // then scope. The cases with an empty version show that Pod still resolves without one. Widget
  // has an unknown group and Gadget an unknown kind, so each yields just the agreement error.
  std::vector<Case> cases = {
      {MakeEvent("default", "Node", "v1", ""), {}},
      {MakeEvent("default", "Pod", "v1", ""), {"involvedObject.namespace: Required value: required for kind Pod"}},
      {MakeEvent("team", "Pod", "v1", ""),
       {"involvedObject.namespace: Invalid value: \"\": does not match event.namespace",
        "involvedObject.namespace: Required value: required for kind Pod"}},
      {MakeEvent("team", "Node", "v1", "team"),
       {"involvedObject.namespace: Invalid value: \"team\": not allowed for kind Node"}},
      {MakeEvent("team", "Pod", "", "team"), {}},
      {MakeEvent("default", "Pod", "", ""), {"involvedObject.namespace: Required value: required for kind Pod"}},
      {MakeEvent("team", "Widget", "nowhere.example.com/v1", ""),
       {"involvedObject.namespace: Invalid value: \"\": does not match event.namespace"}},
      {MakeEvent("team", "Gadget", "v1", "other"),
       {"involvedObject.namespace: Invalid value: \"other\": does not match event.namespace"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Texts(ValidateEvent(c.event)), ElementsAreArray(c.want))
        << c.event.InvolvedObject.Kind << " in " << c.event.ObjectMeta.Namespace;
  }
}

TEST_F(EventTest, NamesAndNamespaceForm) {
  Event e = MakeEvent("Bad_NS", "Node", "v1", "");
  e.ObjectMeta.Name = "Bad Name";
  auto texts = Texts(ValidateEvent(e));
  // Asserted, not expected, because the lines below index up to texts[3]. The bad namespace is
  // reported under metadata and again by ValidateEvent's own check, and it also differs from the
  // Node's empty one.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_THAT(texts[0], StartsWith("metadata.name: Invalid value: \"Bad Name\": "));
  EXPECT_THAT(texts[1], StartsWith("metadata.namespace: Invalid value: \"Bad_NS\": "));
  EXPECT_THAT(texts[2], StartsWith("involvedObject.namespace: Invalid value: \"\": does not match"));
  EXPECT_THAT(texts[3], StartsWith("namespace: Invalid value: \"Bad_NS\": a DNS-1123 subdomain"));
}

TEST_F(EventTest, UpdateKeepsIdentityAndNeedsAVersion) {
  Event old = MakeEvent("default", "Node", "v1", "");
  old.ObjectMeta.UID = "u1";
  old.ObjectMeta.ResourceVersion = "9";
  // Copied after the UID and version are set, so the two events differ in nothing but Count, and
  // that change must pass.
  Event now = old;
  now.Count = 2;
  EXPECT_THAT(ValidateEventUpdate(now, old), IsEmpty());
  now.ObjectMeta.Name = "e.2";
  now.ObjectMeta.ResourceVersion = "";
  // The create rules add nothing here, since e.2 is a valid name; both errors come from the
  // metadata update check, the version before the name.
  EXPECT_THAT(Texts(ValidateEventUpdate(now, old)),
              ElementsAre("metadata.resourceVersion: Invalid value: \"\": must be specified for an update",
                          "metadata.name: Invalid value: \"e.2\": field is immutable"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
