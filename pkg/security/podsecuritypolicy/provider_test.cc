/*
 * Checks the provider by counting refusals and by looking at the defaults themselves. Each policy
 * starts from Permissive and tightens one area, so a count can be traced to that area. Refusals
 * takes a pod through the full sequence: build the provider, store the pod-wide defaults, store
 * the container defaults, then validate both levels. The remaining tests call the provider and the
 * merge function directly.
 */
#include "pkg/security/podsecuritypolicy/provider.h"

#include <gtest/gtest.h>

#include <functional>

namespace unicorv::pkg::security::podsecuritypolicy {
namespace {

// Permissive covers users, groups, SELinux and volumes only; privileged containers and the host
// network are still refused, as rows of the table below show.
extensions::PodSecurityPolicy Permissive() {
  extensions::PodSecurityPolicy p;
  p.ObjectMeta.Name = "psp";
  p.Spec.RunAsUser.Rule = kRunAsAny;
  p.Spec.FSGroup.Rule = kRunAsAny;
  p.Spec.SupplementalGroups.Rule = kRunAsAny;
  p.Spec.SELinux.Rule = kRunAsAny;
  p.Spec.Volumes = {"*"};
  return p;
}

// The container exists and has its name before f runs, so f can change the pod and the container
// alike.
api::Pod PodWith(std::function<void(api::Pod&, api::Container&)> f) {
  api::Pod pod;
  pod.Spec.Containers.emplace_back();
  pod.Spec.Containers[0].Name = "c";
  f(pod, pod.Spec.Containers[0]);
  return pod;
}

// The number of refusals for the pod under the policy, after defaulting as
// admission does.
size_t Refusals(const extensions::PodSecurityPolicy& psp, api::Pod pod) {
  auto p = Provider::New(psp);
  EXPECT_TRUE(p.ok()) << p.status().message();
  // Stored first, so that the container defaults below are worked out with the pod-wide settings
  // already in place.
  pod.Spec.SecurityContext = (*p)->CreatePodSecurityContext(pod);
  for (auto& c : pod.Spec.Containers) c.SecurityContext = (*p)->CreateContainerSecurityContext(pod, c);
  auto errs = (*p)->ValidatePodSecurityContext(pod, field::NewPath("spec", "securityContext"));
  for (auto& c : pod.Spec.Containers) {
    field::Append(errs, (*p)->ValidateContainerSecurityContext(pod, c, field::NewPath("spec", "containers").Index(0)));
  }
  return errs.size();
}

TEST(PodSecurityPolicy, StrategyTable) {
  // The policies are named locals because the table keeps pointers to them.
  auto must_user = Permissive();
  must_user.Spec.RunAsUser = {kMustRunAs, {{1000, 2000}}};
  auto non_root = Permissive();
  non_root.Spec.RunAsUser.Rule = kMustRunAsNonRoot;
  auto fs = Permissive();
  fs.Spec.FSGroup = {kMustRunAs, {{10, 20}}};
  auto supp = Permissive();
  supp.Spec.SupplementalGroups = {kMustRunAs, {{5, 5}}};
  auto selinux = Permissive();
  selinux.Spec.SELinux.Rule = kMustRunAs;
  selinux.Spec.SELinux.SELinuxOptions = api::SELinuxOptions{"u", "r", "t", "s0"};
  auto caps = Permissive();
  // The three lists work together: NET_ADMIN passes as allowed, CHOWN as a default, and KILL is
  // dropped by defaulting, so the SYS_ADMIN row counts exactly one refusal.
  caps.Spec.AllowedCapabilities = {"NET_ADMIN"};
  caps.Spec.DefaultAddCapabilities = {"CHOWN"};
  caps.Spec.RequiredDropCapabilities = {"KILL"};
  auto ro = Permissive();
  ro.Spec.ReadOnlyRootFilesystem = true;
  auto vols = Permissive();
  vols.Spec.Volumes = {"secret"};
  auto ports = Permissive();
  ports.Spec.HostPorts = {{8000, 8080}};
  const auto any = Permissive();

  // The inner lambda captures uid by value since it is called after the outer one has returned.
  auto user = [](int64_t uid) { return [uid](api::Pod&, api::Container& c) { c.SecurityContext.emplace().RunAsUser = uid; }; };
  auto nothing = [](api::Pod&, api::Container&) {};
  struct Case {
    const char* what;
    const extensions::PodSecurityPolicy* psp;
    std::function<void(api::Pod&, api::Container&)> pod;
    size_t refusals;
  } cases[] = {
      {"any user", &any, user(0), 0},
      {"user defaulted into range", &must_user, nothing, 0},
      {"user in range", &must_user, user(1500), 0},
      {"user out of range", &must_user, user(3000), 1},
      {"pod-wide user out of range", &must_user, [](api::Pod& p, api::Container&) { p.Spec.SecurityContext.emplace().RunAsUser = 1; }, 1},
      {"root refused", &non_root, user(0), 1},
      {"non-root user", &non_root, user(1), 0},
      {"unknown user, no promise", &non_root, nothing, 1},
      {"promised non-root", &non_root, [](api::Pod&, api::Container& c) { c.SecurityContext.emplace().RunAsNonRoot = true; }, 0},
      {"fs group defaulted", &fs, nothing, 0},
      {"fs group out of range", &fs, [](api::Pod& p, api::Container&) { p.Spec.SecurityContext.emplace().FSGroup = 30; }, 1},
      {"supplemental group out of range", &supp, [](api::Pod& p, api::Container&) { p.Spec.SecurityContext.emplace().SupplementalGroups = {5, 6}; }, 1},
      {"selinux defaulted", &selinux, nothing, 0},
      {"other selinux", &selinux, [](api::Pod&, api::Container& c) { c.SecurityContext.emplace().SELinuxOptions = api::SELinuxOptions{"x", "", "", ""}; }, 1},
      {"allowed capability", &caps, [](api::Pod&, api::Container& c) { c.SecurityContext.emplace().Capabilities = api::Capabilities{{"NET_ADMIN"}, {}}; }, 0},
      {"capability not allowed", &caps, [](api::Pod&, api::Container& c) { c.SecurityContext.emplace().Capabilities = api::Capabilities{{"SYS_ADMIN"}, {}}; }, 1},
      {"privileged refused", &any, [](api::Pod&, api::Container& c) { c.SecurityContext.emplace().Privileged = true; }, 1},
      {"host network refused", &any, [](api::Pod& p, api::Container&) { p.Spec.SecurityContext.emplace().HostNetwork = true; }, 1},
      {"read-only root defaulted", &ro, nothing, 0},
      {"read-only root turned off", &ro, [](api::Pod&, api::Container& c) { c.SecurityContext.emplace().ReadOnlyRootFilesystem = false; }, 1},
      {"secret volume allowed", &vols, [](api::Pod& p, api::Container&) { p.Spec.Volumes.emplace_back().VolumeSource.Secret.emplace(); }, 0},
      {"host path refused", &vols, [](api::Pod& p, api::Container&) { p.Spec.Volumes.emplace_back().VolumeSource.HostPath.emplace(); }, 1},
      {"host port in range", &ports, [](api::Pod&, api::Container& c) { c.Ports.emplace_back().HostPort = 8080; }, 0},
      {"host port out of range", &ports, [](api::Pod&, api::Container& c) { c.Ports.emplace_back().HostPort = 80; }, 1},
  };
  // Some counts depend on defaulting. The pod-wide user 1 isn't replaced by 1000, so it is refused
  // once. Groups 5 and 6 against 5-5 fail for 6 alone. In the "other selinux" row the pod gets the
  // policy's options and passes, which leaves the container's own as the single refusal.
  for (const auto& c : cases) EXPECT_EQ(Refusals(*c.psp, PodWith(c.pod)), c.refusals) << c.what;
}

TEST(PodSecurityPolicy, DefaultsAndRules) {
  auto caps = Permissive();
  caps.Spec.DefaultAddCapabilities = {"CHOWN"};
  caps.Spec.RequiredDropCapabilities = {"KILL"};
  caps.Spec.RunAsUser = {kMustRunAs, {{1000, 2000}, {3000, 4000}}};
  auto p = Provider::New(caps);
  ASSERT_TRUE(p.ok());
  api::Pod pod = PodWith([](api::Pod&, api::Container&) {});
  auto sc = (*p)->CreateContainerSecurityContext(pod, pod.Spec.Containers[0]);
  // The default is the minimum of the first range; the second range has no part in it.
  EXPECT_EQ(sc.RunAsUser, 1000);
  ASSERT_TRUE(sc.Capabilities);
  EXPECT_EQ(sc.Capabilities->Add, std::vector<std::string>{"CHOWN"});
  EXPECT_EQ(sc.Capabilities->Drop, std::vector<std::string>{"KILL"});

  auto bad = Permissive();
  bad.Spec.RunAsUser.Rule = "Sometimes";
  EXPECT_FALSE(Provider::New(bad).ok());
  // Starts over from a valid policy; otherwise the unknown user rule above would make New fail
  // whatever the fs group rule is.
  bad = Permissive();
  bad.Spec.FSGroup.Rule = kMustRunAs;  // no ranges
  EXPECT_FALSE(Provider::New(bad).ok());
}

TEST(EffectiveSecurityContext, ContainerWinsOverPod) {
  // Neither level sets anything, so the result is empty rather than a context with all fields
  // unset.
  EXPECT_FALSE(DetermineEffectiveSecurityContext(PodWith([](api::Pod&, api::Container&) {}), api::Container{}));
  api::Pod pod = PodWith([](api::Pod& p, api::Container& c) {
    p.Spec.SecurityContext.emplace();
    p.Spec.SecurityContext->RunAsUser = 1;
    p.Spec.SecurityContext->RunAsNonRoot = true;
    c.SecurityContext.emplace().RunAsUser = 2;
    c.SecurityContext->Privileged = false;
  });
  auto sc = DetermineEffectiveSecurityContext(pod, pod.Spec.Containers[0]);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->RunAsUser, 2);
  // The container leaves this unset, so the pod's value comes through although the container has a
  // context of its own.
  EXPECT_EQ(sc->RunAsNonRoot, true);
  // An explicit false is kept apart from unset.
  EXPECT_EQ(sc->Privileged, false);
  api::Container bare;
  // With no container context at all, the pod's user 1 applies.
  EXPECT_EQ(DetermineEffectiveSecurityContext(pod, bare)->RunAsUser, 1);
}

}  // namespace
}  // namespace unicorv::pkg::security::podsecuritypolicy
