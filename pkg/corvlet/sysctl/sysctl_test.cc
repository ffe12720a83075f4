#include "pkg/corvlet/sysctl/sysctl.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::sysctl {
namespace {

v1::Pod PodWith(std::string key, std::string value) {
  v1::Pod p;
  if (!key.empty()) p.ObjectMeta.Annotations[key] = value;
  return p;
}

lifecycle::PodAdmitResult AdmitWith(lifecycle::PodAdmitHandler& h, const v1::Pod& pod) {
  return h.Admit({.Pod = std::make_shared<const v1::Pod>(pod)});
}

TEST(CorvletSysctl, Namespaces) {
  EXPECT_EQ(NamespacedBy("kernel.shmmax"), "ipc");
  EXPECT_EQ(NamespacedBy("kernel.sem"), "ipc");
  EXPECT_EQ(NamespacedBy("net.core.somaxconn"), "net");
  EXPECT_EQ(NamespacedBy("kernel.pid_max"), "");
}

TEST(CorvletSysctl, Whitelists) {
  auto safe = Whitelist::New(SafeSysctlWhitelist(), kSysctlsAnnotation);
  ASSERT_TRUE(safe.ok());
  std::vector<std::string> unsafe_patterns = SafeSysctlWhitelist();
  unsafe_patterns.push_back("net.*");
  auto unsafe = Whitelist::New(unsafe_patterns, kUnsafeSysctlsAnnotation);
  ASSERT_TRUE(unsafe.ok());

  auto ipc = PodWith(kSysctlsAnnotation, "kernel.shm_rmid_forced=1");
  ipc.Spec.HostIPC = true;
  auto r = AdmitWith(**safe, ipc);
  EXPECT_FALSE(r.Admit);
  EXPECT_EQ(r.Reason, "SysctlForbidden");
  EXPECT_EQ(r.Message, "forbidden sysctl: \"kernel.shm_rmid_forced\" not allowed with host ipc enabled");

  r = AdmitWith(**safe, PodWith(kSysctlsAnnotation, "net.core.somaxconn=1024"));
  EXPECT_EQ(r.Message, "forbidden sysctl: \"net.core.somaxconn\" not whitelisted");
  EXPECT_TRUE(AdmitWith(**unsafe, PodWith(kUnsafeSysctlsAnnotation, "net.core.somaxconn=1024")).Admit);
  auto hostnet = PodWith(kUnsafeSysctlsAnnotation, "net.core.somaxconn=1024");
  hostnet.Spec.HostNetwork = true;
  EXPECT_FALSE(AdmitWith(**unsafe, hostnet).Admit);
  r = AdmitWith(**safe, PodWith(kSysctlsAnnotation, "a=b=c"));
  EXPECT_EQ(r.Reason, "InvalidSysctlAnnotation");
  EXPECT_EQ(AdmitWith(**safe, PodWith(kSysctlsAnnotation, "=1")).Reason, "InvalidSysctlAnnotation");
  EXPECT_TRUE(AdmitWith(**safe, PodWith("", "")).Admit);

  auto bad = Whitelist::New({"kernel.*"}, kUnsafeSysctlsAnnotation);
  EXPECT_EQ(bad.status().message(), "the sysctls \"kernel.*\" are not known to be namespaced");
  EXPECT_EQ(Whitelist::New({"kernel.pid_max"}, "k").status().message(),
            "the sysctl \"kernel.pid_max\" are not known to be namespaced");
  EXPECT_NE(Whitelist::New({"Net.x"}, "k").status().message().find("must have at most 253 characters"),
            std::string::npos);
}

TEST(CorvletSysctl, RuntimeHandler) {
  RuntimeAdmitHandler refuse({.Reason = "SysctlUnsupported", .Message = "runtime rkt does not support sysctls"});
  auto r = AdmitWith(refuse, PodWith(kUnsafeSysctlsAnnotation, "net.core.somaxconn=1"));
  EXPECT_FALSE(r.Admit);
  EXPECT_EQ(r.Message, "runtime rkt does not support sysctls");
  EXPECT_TRUE(AdmitWith(refuse, PodWith("", "")).Admit);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::sysctl
