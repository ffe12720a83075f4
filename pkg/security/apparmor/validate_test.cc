/*
 * Runs the validator against a made-up host in a temporary directory, whose enabled file, mount
 * table and profile list stand in for the kernel's. One test varies gate, runtime and enabled
 * file; the other keeps the host good and varies the pod's annotations and the mount table.
 */
#include "pkg/security/apparmor/validate.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::security::apparmor {
namespace {

struct Host {
  base::testing::TempDir dir{"apparmor"};
  HostPaths paths;
  explicit Host(std::string_view enabled = "Y\n", std::string_view profiles = "corv-web (enforce)\nother (complain)\n") {
    paths.EnabledFile = dir.Write("enabled", enabled);
    // The mount point is the "sec" directory, so the validator finds the list written below only
    // by parsing this table.
    paths.MountsFile = dir.Write("mounts", "proc /proc proc rw 0 0\nsecurityfs " + dir.File("sec") + " securityfs rw 0 0\n");
    dir.Write("sec/apparmor/profiles", profiles);
  }
};

// The pod has the containers "init" and "web" whatever the keys are, so a key such as "gone" makes
// an annotation without a container.
api::v1::Pod PodWith(std::map<std::string, std::string> profiles) {
  api::v1::Pod pod;
  pod.Spec.InitContainers.push_back({.Name = "init"});
  pod.Spec.Containers.push_back({.Name = "web"});
  for (auto& [c, p] : profiles) pod.ObjectMeta.Annotations[std::string(kContainerAnnotationKeyPrefix) + c] = p;
  return pod;
}

TEST(AppArmorValidator, HostRefusalsShowOnlyForPodsThatAskForAProfile) {
  Host on;
  Host off("N\n");
  struct Case {
    std::string runtime;
    bool gate;
    const HostPaths* paths;
    std::string want;
  } cases[] = {
      {"docker", true, &on.paths, ""},
      {"docker", false, &on.paths, "AppArmor disabled by feature-gate"},
      {"rkt", true, &on.paths, "AppArmor is only enabled for 'docker' runtime. Found: \"rkt\"."},
      {"docker", true, &off.paths, "AppArmor is not enabled on the host"},
  };
  for (const auto& c : cases) {
    auto v = NewValidator(c.runtime, c.gate, *c.paths);
    EXPECT_EQ(v->ValidateHost().message(), c.want) << c.runtime;
    EXPECT_TRUE(v->Validate(PodWith({})).ok());
    // In the row where the host is good, want is empty and matches the empty message of an OK
    // status.
    EXPECT_EQ(v->Validate(PodWith({{"web", "runtime/default"}})).message(), c.want);
  }
  // An enabled file that doesn't exist gives the same refusal as one saying "N".
  HostPaths missing{.EnabledFile = on.dir.File("none"), .MountsFile = on.paths.MountsFile};
  EXPECT_EQ(NewValidator("docker", true, missing)->ValidateHost().message(), "AppArmor is not enabled on the host");
}

TEST(AppArmorValidator, LocalProfilesMustBeLoaded) {
  Host h;
  auto v = NewValidator("docker", true, h.paths);
  EXPECT_TRUE(v->Validate(PodWith({{"web", "localhost/corv-web"}, {"init", "runtime/default"}})).ok());
  EXPECT_EQ(v->Validate(PodWith({{"web", "localhost/absent"}})).message(), "profile \"absent\" is not loaded");
  // Init containers are judged first.
  EXPECT_EQ(v->Validate(PodWith({{"web", "localhost/absent"}, {"init", "unconfined"}})).message(),
            "invalid AppArmor profile name: \"unconfined\"");
  // An annotation for a container the pod lacks still makes the host matter.
  EXPECT_TRUE(v->Validate(PodWith({{"gone", "localhost/absent"}})).ok());

  // The enabled file is still good, so the host check passes and the failure comes from the table
  // having no securityfs line.
  HostPaths no_fs{.EnabledFile = h.paths.EnabledFile, .MountsFile = h.dir.Write("m2", "proc /proc proc rw 0 0\n")};
  EXPECT_TRUE(NewValidator("docker", true, no_fs)->Validate(PodWith({{"web", "localhost/corv-web"}}))
                  .message()
                  .starts_with("could not read loaded profiles: "));
}

}  // namespace
}  // namespace unicorv::pkg::security::apparmor
