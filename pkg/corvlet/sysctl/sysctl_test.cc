/*
 * Exercises sysctl admission without a real runtime: the mapping from names to namespaces, the
 * whitelists for both annotations and the runtime gate. PodWith builds a pod, AdmitWith pushes it
 * through a handler, and the checks read the verdict, reason and message that come back. For the
 * gate, VersionedRuntime returns a preset version comparison and records which version it was
 * asked about. Messages are mostly compared as whole strings, so rewording one in the
 * implementation fails here.
 */
#include "pkg/corvlet/sysctl/sysctl.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/container/testing/unimplemented_runtime.h"

namespace unicorv::pkg::corvlet::sysctl {
namespace {

// An empty key leaves the pod without annotations, which is how the tests build a pod that asks
// for no sysctl.
v1::Pod PodWith(std::string key, std::string value) {
  v1::Pod p;
  if (!key.empty()) p.ObjectMeta.Annotations[key] = value;
  return p;
}

// The attributes hold the pod through a shared_ptr, so a copy is made and the caller may go on
// changing its own pod.
lifecycle::PodAdmitResult AdmitWith(lifecycle::PodAdmitHandler& h, const v1::Pod& pod) {
  return h.Admit({.Pod = std::make_shared<const v1::Pod>(pod)});
}

TEST(CorvletSysctl, Namespaces) {
  EXPECT_EQ(NamespacedBy("kernel.shmmax"), "ipc");
  EXPECT_EQ(NamespacedBy("kernel.sem"), "ipc");
  EXPECT_EQ(NamespacedBy("net.core.somaxconn"), "net");
  // Shares the "kernel." prefix with the ipc names above yet has no namespace, so that prefix
  // alone must not decide.
  EXPECT_EQ(NamespacedBy("kernel.pid_max"), "");
}

TEST(CorvletSysctl, Whitelists) {
  auto safe = Whitelist::New(SafeSysctlWhitelist(), kSysctlsAnnotation);
  ASSERT_TRUE(safe.ok());
  std::vector<std::string> unsafe_patterns = SafeSysctlWhitelist();
  // With this pattern net.core.somaxconn passes the unsafe list by prefix, while the safe list
  // below refuses the same name.
  unsafe_patterns.push_back("net.*");
  auto unsafe = Whitelist::New(unsafe_patterns, kUnsafeSysctlsAnnotation);
  ASSERT_TRUE(unsafe.ok());

  // The name is on the safe list, so what refuses this pod is the shared host ipc namespace, as
  // the message confirms.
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
  // The same annotation was admitted just above; sharing the host network is the only difference,
  // and it is enough to refuse the pod.
  hostnet.Spec.HostNetwork = true;
  EXPECT_FALSE(AdmitWith(**unsafe, hostnet).Admit);
  // An allowed name, not a pattern, admits that name alone.
  auto named = Whitelist::New({"net.core.somaxconn"}, kUnsafeSysctlsAnnotation);
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE(AdmitWith(**named, PodWith(kUnsafeSysctlsAnnotation, "net.core.somaxconn=1024")).Admit);
  // One refused entry refuses the whole pod: the first of the two is allowed, and the message
  // names the second.
  EXPECT_EQ(AdmitWith(**named, PodWith(kUnsafeSysctlsAnnotation, "net.core.somaxconn=1,net.core.rmem_max=1")).Message,
            "forbidden sysctl: \"net.core.rmem_max\" not whitelisted");
  // A second "=" makes the entry malformed, which has its own reason and is not reported as a
  // forbidden name. An empty name, as in "=1", counts as malformed too.
  r = AdmitWith(**safe, PodWith(kSysctlsAnnotation, "a=b=c"));
  EXPECT_EQ(r.Reason, "InvalidSysctlAnnotation");
  EXPECT_EQ(AdmitWith(**safe, PodWith(kSysctlsAnnotation, "=1")).Reason, "InvalidSysctlAnnotation");
  EXPECT_TRUE(AdmitWith(**safe, PodWith("", "")).Admit);

  // "kernel.*" would also cover kernel.pid_max, which has no namespace, so the list cannot be
  // built at all.
  auto bad = Whitelist::New({"kernel.*"}, kUnsafeSysctlsAnnotation);
  EXPECT_EQ(bad.status().message(), "the sysctls \"kernel.*\" are not known to be namespaced");
  EXPECT_EQ(Whitelist::New({"kernel.pid_max"}, "k").status().message(),
            "the sysctl \"kernel.pid_max\" are not known to be namespaced");
  // The name is short; its capital letter breaks the name syntax, and the text of that error
  // happens to mention the length limit.
  EXPECT_NE(Whitelist::New({"Net.x"}, "k").status().message().find("must have at most 253 characters"),
            std::string::npos);
}

// A runtime of the given type whose API version compares as told.
class VersionedRuntime final : public container::testing::UnimplementedRuntime {
 public:
  VersionedRuntime(std::string type, base::Result<int> compared, base::Status version_error)
      : UnimplementedRuntime(std::move(type)), compared_(std::move(compared)), version_error_(std::move(version_error)) {}
  base::Result<container::VersionPtr> APIVersion() override {
    // An unreadable version fails before any comparison, so asked_ stays empty.
    if (!version_error_.ok()) return version_error_;
    // The version object points into this runtime through asked_, so it must not outlive it.
    return std::make_shared<const Fixed>(compared_, &asked_);
  }
  std::string asked_;

 private:
  struct Fixed final : container::Version {
    Fixed(base::Result<int> r, std::string* asked) : r(std::move(r)), asked(asked) {}
    // Compare is const, so the question is recorded through a pointer; the preset answer does not
    // depend on it.
    base::Result<int> Compare(const std::string& other) const override {
      *asked = other;
      return r;
    }
    std::string String() const override { return "fixed"; }
    base::Result<int> r;
    std::string* asked;
  };
  base::Result<int> compared_;
  base::Status version_error_;
};

// The runtime's answer decides once, at construction, for every pod that
// asks for a sysctl; a pod without one is always admitted.
TEST(CorvletSysctl, RuntimeSupportFromItsTypeAndAPIVersion) {
  struct Case {
    std::string name, type;
    // 0 means the runtime is at the version asked about, 1 above it and -1 below it; an error
    // means the two could not be compared.
    base::Result<int> compared;
    base::Status version_error;
    std::string construction_error;  // empty: built
    bool admits = false;
    std::string message;
  };
  // The rkt row compares as newer and is still refused, which shows that a high version does not
  // make up for the type.
  const Case cases[] = {
      {"docker at 1.24.0", "docker", 0, base::OkStatus(), "", true, ""},
      {"docker above", "docker", 1, base::OkStatus(), "", true, ""},
      {"docker below", "docker", -1, base::OkStatus(), "", false, "Docker before 1.12 does not support sysctls"},
      {"version unread", "docker", 0, base::Unavailable("engine gone"), "failed to get runtime version: engine gone",
       false, ""},
      {"version unparsed", "docker", base::InvalidArgument("bad version"), base::OkStatus(),
       "failed to compare Docker version for sysctl support: bad version", false, ""},
      {"another runtime", "rkt", 1, base::OkStatus(), "", false, "runtime rkt does not support sysctls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionedRuntime runtime(c.type, c.compared, c.version_error);
    auto h = RuntimeAdmitHandler::New(runtime);
    if (!c.construction_error.empty()) {
      EXPECT_EQ(h.status().message(), c.construction_error);
      continue;
    }
    ASSERT_TRUE(h.ok()) << h.status().message();
    // The question is put in terms of the API version, while the refusal text names the Docker
    // release: API 1.24 came with Docker 1.12.
    if (c.type == "docker") {
      EXPECT_EQ(runtime.asked_, "1.24.0");
    }
    // The gate treats both annotations alike, so even a name on the safe list is refused when the
    // runtime cannot set it.
    for (const char* key : {kSysctlsAnnotation, kUnsafeSysctlsAnnotation}) {
      auto r = AdmitWith(**h, PodWith(key, "net.core.somaxconn=1"));
      EXPECT_EQ(r.Admit, c.admits) << key;
      EXPECT_EQ(r.Reason, c.admits ? "" : "SysctlUnsupported") << key;
      EXPECT_EQ(r.Message, c.message) << key;
    }
    EXPECT_TRUE(AdmitWith(**h, PodWith("", "")).Admit);
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::sysctl
