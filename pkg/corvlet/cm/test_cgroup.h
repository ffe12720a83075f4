// For tests on the host's own cgroup v1 hierarchies: a cgroup of the test's
// own, made at once and removed (with what runs in it) at the end.
#pragma once

#include <optional>
#include <random>
#include <string>

#include "pkg/corvlet/cm/cgroup_manager.h"
#include "pkg/corvlet/cm/pod_container_manager.h"

namespace unicorv::pkg::corvlet::cm {

class TestCgroup {
 public:
  // Null when the host lacks a hierarchy of `controllers` or refuses new
  // cgroups; `why` then says which.
  static std::unique_ptr<TestCgroup> Make(const std::string& prefix, std::initializer_list<const char*> controllers,
                                          std::string* why) {
    auto subs = GetCgroupSubsystems();
    for (const char* c : controllers) {
      if (!subs.ok() || !subs->MountPoints.contains(c)) {
        *why = std::string("no cgroup v1 ") + c + " hierarchy here";
        return nullptr;
      }
    }
    std::mt19937_64 rng(std::random_device{}());
    std::unique_ptr<TestCgroup> t(new TestCgroup(*subs, "/" + prefix + "-" + std::to_string(rng())));
    if (!t->cgroups.Create({.Name = t->name}).ok()) {
      *why = "the host refuses new cgroups";
      t->name.clear();
      return nullptr;
    }
    return t;
  }
  ~TestCgroup() {
    if (!name.empty()) (void)PodContainerManagerImpl(QOSContainersInfo{}, &cgroups).Destroy(name);
  }

  CgroupSubsystems subsystems;
  CgroupManager cgroups;
  std::string name;

 private:
  TestCgroup(CgroupSubsystems s, std::string n) : subsystems(s), cgroups(s, "cgroupfs"), name(std::move(n)) {}
};

}  // namespace unicorv::pkg::corvlet::cm
