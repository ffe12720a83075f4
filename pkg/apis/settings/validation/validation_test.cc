/*
 * Tests preset validation on create and update, and its agreement with the JSON form. The point
 * running through it is the difference between an absent list and a present empty one: the first
 * injects nothing and is refused if the other three are absent too, the second is accepted.
 */
#include "pkg/apis/settings/validation/validation.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"

namespace unicorv::pkg::apis::settings::validation {
namespace {

using Want = std::vector<std::string>;

// Leaves out the error type and the bad value, so a plain required error shows as its path
// followed by an empty detail.
std::vector<std::string> Fields(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.field + ": " + e.detail);
  return out;
}

PodPreset Make() {
  PodPreset p;
  p.ObjectMeta.Name = "preset";
  p.ObjectMeta.Namespace = "ns";
  return p;
}

TEST(PodPresetValidationTest, SomethingToInjectAndMountsNameVolumes) {
  PodPreset only_selector = Make();
  EXPECT_EQ(Fields(ValidatePodPreset(only_selector)),
            Want{"spec.volumes.env.envFrom.volumeMounts: must specify at least one"});

  PodPreset empty_env = Make();
  empty_env.Spec.Env = std::vector<api::EnvVar>{};
  EXPECT_TRUE(ValidatePodPreset(empty_env).empty());

  // The mount is complete except that no volume is called "missing", so exactly one error is
  // expected, and it is a not-found on the name.
  PodPreset dangling = Make();
  api::VolumeMount m;
  m.Name = "missing";
  m.MountPath = "/data";
  dangling.Spec.VolumeMounts = std::vector<api::VolumeMount>{m};
  auto errs = ValidatePodPreset(dangling);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].field, "spec.volumeMounts[0].name");
  EXPECT_EQ(errs[0].type, machinery::util::validation::field::ErrorType::kNotFound);

  // Starts from the accepted preset, so the cleared namespace is the only thing wrong.
  PodPreset no_ns = empty_env;
  no_ns.ObjectMeta.Namespace = "";
  EXPECT_EQ(Fields(ValidatePodPreset(no_ns)), Want{"metadata.namespace: "});
}

TEST(PodPresetValidationTest, UpdateChecksTheNewSpec) {
  PodPreset old = Make();
  old.Spec.Env = std::vector<api::EnvVar>{};
  old.ObjectMeta.ResourceVersion = "1";
  PodPreset now = old;
  // The old preset stays valid; clearing the list in the new one alone must bring the error back.
  now.Spec.Env.reset();
  EXPECT_EQ(Fields(ValidatePodPresetUpdate(now, old)),
            Want{"spec.volumes.env.envFrom.volumeMounts: must specify at least one"});
}

// A preset accepted for an empty list it names must still be accepted once
// stored and read back: the wire form keeps the present empty list, and only
// the absent one is left out.
TEST(PodPresetValidationTest, PresentEmptyListSurvivesTheWireForm) {
  // Each case makes just one list present, so acceptance hangs on that list surviving. The
  // searched text includes the closing quote, which keeps "env" from matching "envFrom".
  struct Case {
    const char* name;
    void (*set)(PodPresetSpec*);
    const char* json_member;
  } cases[] = {
      {"env", [](PodPresetSpec* s) { s->Env.emplace(); }, R"("env":[])"},
      {"envFrom", [](PodPresetSpec* s) { s->EnvFrom.emplace(); }, R"("envFrom":[])"},
      {"volumes", [](PodPresetSpec* s) { s->Volumes.emplace(); }, R"("volumes":[])"},
      {"volumeMounts", [](PodPresetSpec* s) { s->VolumeMounts.emplace(); }, R"("volumeMounts":[])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PodPreset p = Make();
    c.set(&p.Spec);
    ASSERT_TRUE(ValidatePodPreset(p).empty());
    auto json = machinery::reflect::ToJson(p);
    ASSERT_TRUE(json.ok()) << json.status().message();
    EXPECT_NE(json->find(c.json_member), std::string::npos) << *json;
    PodPreset back;
    ASSERT_TRUE(machinery::reflect::FromJson(*json, &back).ok());
    // Had the empty list been dropped on the way, all four would be absent here and validation
    // would fail.
    EXPECT_TRUE(ValidatePodPreset(back).empty()) << *json;
  }
  // The opposite case: a preset without env must not gain the member when written.
  auto absent = machinery::reflect::ToJson(Make());
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->find(R"("env")"), std::string::npos) << *absent;
}

}  // namespace
}  // namespace unicorv::pkg::apis::settings::validation
