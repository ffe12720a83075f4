/*
 * Sends pods through one plugin that holds three presets, and checks what was merged and whether
 * the merge was noted. Only "db" is ever expected to apply: "other" selects a role that no case
 * uses, and "everyone" has an empty selector. A conflict is expected to admit the pod without
 * changes, so the loop asserts success for each case.
 */
#include "plugin/pkg/admission/podpreset/admission.h"

#include <gtest/gtest.h>

#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::podpreset {
namespace {

using sadmission::AttributesRecord;

// Ignores the namespace and returns the same presets for any request.
struct FakePresets : listers::PodPresetLister {
  listers::Got<std::vector<settings::PodPreset>> List(const std::string&) const override { return {presets, {}}; }
  std::vector<settings::PodPreset> presets;
};

settings::PodPreset Preset(const std::string& name, std::map<std::string, std::string> match) {
  settings::PodPreset p;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.ResourceVersion = "7";
  p.Spec.Selector.MatchLabels = std::move(match);
  return p;
}

// Both variants are named "cache" and differ only in medium, so they share a key but compare
// unequal, which is what Conflicts looks for.
api::Volume CacheVolume(bool memory = false) {
  api::Volume v;
  v.Name = "cache";
  v.VolumeSource.EmptyDir.emplace().Medium = memory ? "Memory" : "";
  return v;
}

TEST(PodPreset, Table) {
  auto db = Preset("db", {{"role", "web"}});
  db.Spec.Env = std::vector<api::EnvVar>{{.Name = "DB", .Value = "db:5432"}};
  db.Spec.Volumes = std::vector<api::Volume>{CacheVolume()};
  db.Spec.VolumeMounts = std::vector<api::VolumeMount>{{.Name = "cache", .MountPath = "/cache"}};
  auto other = Preset("other", {{"role", "batch"}});
  other.Spec.Env = std::vector<api::EnvVar>{{.Name = "QUEUE", .Value = "q"}};
  // Would add ALL to the pods if an empty selector matched; no `want_env` lists it.
  auto everyone = Preset("everyone", {});
  everyone.Spec.Env = std::vector<api::EnvVar>{{.Name = "ALL", .Value = "1"}};

  // `want_env` holds names in order, without values, and `noted` tells whether the annotation for
  // "db" is expected.
  struct Case {
    const char* what;
    std::map<std::string, std::string> labels, annotations;
    std::vector<api::EnvVar> env;
    std::vector<api::Volume> volumes;
    std::vector<std::string> want_env;
    size_t want_volumes;
    bool noted;
  };
  // When DB already has the preset's value, env keeps one entry, yet the volume is still added and
  // the preset noted. When DB differs, the volume stays out too, giving 0 volumes: one conflict
  // holds back the whole preset.
  std::vector<Case> cases = {
      {"selected", {{"role", "web"}}, {}, {}, {}, {"DB"}, 1, true},
      {"the same value already set", {{"role", "web"}}, {}, {{.Name = "DB", .Value = "db:5432"}}, {}, {"DB"}, 1, true},
      {"a conflicting env leaves the pod alone", {{"role", "web"}}, {}, {{.Name = "DB", .Value = "other"}}, {}, {"DB"},
       0, false},
      {"a conflicting volume leaves the pod alone", {{"role", "web"}}, {}, {}, {CacheVolume(true)}, {}, 1, false},
      {"not selected", {{"role", "api"}}, {}, {}, {}, {}, 0, false},
      {"excluded", {{"role", "web"}}, {{kExcludeAnnotation, "true"}}, {}, {}, {}, 0, false},
      {"a mirror pod", {{"role", "web"}}, {{"corvane.internal/config.mirror", "x"}}, {}, {}, {}, 0, false},
  };
  auto lister = std::make_shared<FakePresets>();
  lister->presets = {db, other, everyone};
  PodPreset plugin;
  // Leaves out the sync function, so the handler's ready function is not replaced.
  plugin.SetLister(lister);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api::Pod pod;
    pod.ObjectMeta.Name = "web";
    pod.ObjectMeta.Labels = c.labels;
    pod.ObjectMeta.Annotations = c.annotations;
    pod.Spec.Volumes = c.volumes;
    pod.Spec.Containers.resize(1);
    pod.Spec.Containers[0].Name = "app";
    pod.Spec.Containers[0].Env = c.env;
    auto obj = machinery::runtime::MakeObject(pod);
    ASSERT_FALSE(plugin.Admit(sadmission::request::Context(),
                              AttributesRecord({"", "v1", "Pod"}, "team", "web", {"", "v1", "pods"}, "",
                                               sadmission::Operation::kCreate, obj, nullptr, nullptr)));
    // The outcome is read from the object given to Admit.
    const auto& got = *obj->As<api::Pod>();
    std::vector<std::string> env;
    for (const auto& e : got.Spec.Containers[0].Env) env.push_back(e.Name);
    EXPECT_EQ(env, c.want_env);
    EXPECT_EQ(got.Spec.Volumes.size(), c.want_volumes);
    EXPECT_EQ(got.ObjectMeta.Annotations.contains("podpreset.admission.corvane.internal/podpreset-db"), c.noted);
    if (c.noted) {
      // Checked only where the preset applied; the container starts without mounts, so the one
      // found came from "db".
      EXPECT_EQ(got.Spec.Containers[0].VolumeMounts.size(), 1u);
    }
  }
  EXPECT_EQ(PodPreset().Validate().Text(), "missing podPreset lister");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::podpreset
