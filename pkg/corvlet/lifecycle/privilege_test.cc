/*
 * Runs CanRunPod over a table of pods and settings and compares the exact message. Each pod is
 * built once by PodFrom, then altered to ask for one privilege or a combination, and the table
 * refers to these locals instead of copying them.
 */
#include "pkg/corvlet/lifecycle/privilege.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

// An empty source leaves the annotation out altogether, which is how the failing source lookup is
// reached.
v1::Pod PodFrom(std::string source) {
  v1::Pod p;
  p.ObjectMeta.UID = "u1";
  if (!source.empty()) p.ObjectMeta.Annotations["corvane.internal/config.source"] = source;
  p.Spec.Containers = {v1::Container{.Name = "c"}};
  return p;
}

TEST(CorvletPrivilege, CanRunPod) {
  capabilities::Capabilities none;
  // The PID and IPC lists stay empty here, so those namespaces are refused to every source, "file"
  // included.
  capabilities::Capabilities file_only{.AllowPrivileged = false, .PrivilegedSources = {.HostNetworkSources = {"file"}}};
  capabilities::Capabilities all{.AllowPrivileged = true,
                                 .PrivilegedSources = {{"file", "http", "api"}, {"file", "http", "api"}, {"file", "http", "api"}}};
  // Breaks two rules under file_only, a privileged container and host networking from "api"; the
  // container message is expected because containers are checked first.
  auto privileged = PodFrom("api");
  privileged.Spec.Containers[0].SecurityContext = v1::SecurityContext{.Privileged = true};
  privileged.Spec.HostNetwork = true;
  auto priv_init = PodFrom("api");
  priv_init.Spec.InitContainers = {v1::Container{.Name = "i", .SecurityContext = v1::SecurityContext{.Privileged = true}}};
  auto unset = PodFrom("api");
  // A security context that is present but leaves Privileged unset must pass even where privileged
  // containers are disallowed.
  unset.Spec.Containers[0].SecurityContext = v1::SecurityContext{};
  auto hostnet = PodFrom("api");
  hostnet.Spec.HostNetwork = true;
  // Paired with the settings that allow everything, so the refusal can come only from the missing
  // source.
  auto hostpid_nosource = PodFrom("");
  hostpid_nosource.Spec.HostPID = true;
  auto hostipc = PodFrom("file");
  hostipc.Spec.HostIPC = true;
  // "file" may use the host network but not its PID namespace: each ask is
  // held to its own list.
  auto hostpid = PodFrom("file");
  hostpid.Spec.HostPID = true;
  struct Case {
    const char* what;
    const v1::Pod& pod;
    const capabilities::Capabilities& allowed;
    std::string want;
  } cases[] = {
      {"privileged wins", privileged, file_only, "pod with UID \"u1\" specified privileged container, but is disallowed"},
      {"privileged init", priv_init, none, "pod with UID \"u1\" specified privileged init container, but is disallowed"},
      {"privileged unset", unset, none, ""},
      {"host network from api", hostnet, file_only, "pod with UID \"u1\" specified host networking, but is disallowed"},
      {"no source", hostpid_nosource, all, "cannot get source of pod \"u1\""},
      {"host ipc", hostipc, file_only, "pod with UID \"u1\" specified host ipc, but is disallowed"},
      {"host pid, own list", hostpid, file_only, "pod with UID \"u1\" specified host PID, but is disallowed"},
      {"host pid allowed", hostpid, all, ""},
      {"everything allowed", privileged, all, ""},
      {"host ipc allowed", hostipc, all, ""},
  };
  for (const auto& c : cases) {
    auto s = CanRunPod(c.pod, c.allowed);
    EXPECT_EQ(s.message(), c.want) << c.what;
    // An empty want stands for success, so message and status are both checked from the one field.
    EXPECT_EQ(s.ok(), c.want.empty()) << c.what;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::lifecycle
