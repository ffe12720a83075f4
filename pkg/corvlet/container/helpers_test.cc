// The restart decision, port mappings, container references, the filtering
// recorder and the running-pod view.
#include "pkg/corvlet/container/helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/scoped_umask.h"
#include "base/testing/temp_dir.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"

namespace unicorv::pkg::corvlet::container {
namespace {

// Every test gets its own pod by value and may change it freely. Its sole regular container,
// "app", is what the tests reach as Containers[0] and what their statuses and lookups name.
v1::Pod PodWithPolicy(const std::string& policy) {
  v1::Pod pod;
  pod.ObjectMeta.Name = "web";
  pod.ObjectMeta.Namespace = "default";
  pod.ObjectMeta.UID = "u1";
  pod.ObjectMeta.SelfLink = "/api/v1/namespaces/default/pods/web";
  pod.Spec.RestartPolicy = policy;
  v1::Container c;
  c.Name = "app";
  pod.Spec.Containers.push_back(c);
  return pod;
}

TEST(ShouldContainerBeRestarted, Table) {
  struct Case {
    const char* state;  // nullptr: no status
    int exit_code;
    const char* policy;
    bool restart;
  };
  // A container with no status, or in the unknown or created state, starts even under "Never",
  // since the policy is about containers that have exited. For those the exit code counts under
  // "OnFailure" alone: 137 restarts and 0 does not. An empty policy acts as "Always".
  for (const Case& c : std::vector<Case>{{nullptr, 0, "Never", true},
                                         {kContainerStateRunning, 0, "Always", false},
                                         {kContainerStateUnknown, 0, "Never", true},
                                         {kContainerStateCreated, 0, "Never", true},
                                         {kContainerStateExited, 1, "Never", false},
                                         {kContainerStateExited, 0, "OnFailure", false},
                                         {kContainerStateExited, 137, "OnFailure", true},
                                         {kContainerStateExited, 0, "Always", true},
                                         {kContainerStateExited, 0, "", true}}) {
    v1::Pod pod = PodWithPolicy(c.policy);
    PodStatus status;
    // The null row leaves ContainerStatuses empty, so it tests a container without any status, not
    // one whose state is blank.
    if (c.state) {
      auto s = std::make_shared<ContainerStatus>();
      // Must equal the name PodWithPolicy gives its container, so that the status belongs to the
      // container asked about.
      s->Name = "app";
      s->State = c.state;
      s->ExitCode = c.exit_code;
      status.ContainerStatuses.push_back(s);
    }
    EXPECT_EQ(ShouldContainerBeRestarted(pod.Spec.Containers[0], pod, status), c.restart)
        << (c.state ? c.state : "none") << " exit " << c.exit_code << " policy " << c.policy;
  }
}

TEST(HashContainer, ChangesWithTheSpec) {
  v1::Container a;
  a.Name = "app";
  a.Image = "busybox";
  // A separate object with equal contents: the hash has to depend on the values, not on where the
  // spec lives.
  v1::Container b = a;
  EXPECT_EQ(HashContainer(a), HashContainer(b));
  // The return type has 64 bits but the hash only 32, so the upper half stays zero.
  EXPECT_LE(HashContainer(a), 0xffffffffull);
  b.Image = "busybox:1";
  EXPECT_NE(HashContainer(a), HashContainer(b));
}

TEST(MakePortMappings, NamesAndConflicts) {
  v1::Container c;
  c.Name = "dns";
  // Four ports make two mapping names. The fields run name, host port, container port, protocol,
  // host address. Both "web" ports become "dns-web", and the first, port 80, wins. The unnamed
  // ones are named by protocol and container port, so both become "dns-UDP:53" although host port
  // and address differ, and the one with host port 0 stays.
  c.Ports = {{"web", 0, 80, "TCP", ""}, {"web", 0, 81, "TCP", ""}, {"", 0, 53, "UDP", ""}, {"", 5353, 53, "UDP", "1.2.3.4"}};
  auto m = MakePortMappings(c);
  // Stops the test here on a wrong count, as the lines below index both elements.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Name, "dns-web");
  EXPECT_EQ(m[0].ContainerPort, 80);
  EXPECT_EQ(m[1].Name, "dns-UDP:53");
  EXPECT_EQ(m[1].HostPort, 0) << "the first of a repeated name stays";
}

TEST(Expansion, CommandArgsAndStaticOnly) {
  v1::Container c;
  c.Command = {"echo", "$(GREETING)", "$(MISSING)"};
  c.Args = {"$(GREETING)-x"};
  // GREETING is replaced both as a whole word and inside "$(GREETING)-x", while MISSING has no
  // entry and keeps its literal text.
  auto got = ExpandContainerCommandAndArgs(c, {{"GREETING", "hi"}});
  EXPECT_EQ(got.Command, (std::vector<std::string>{"echo", "hi", "$(MISSING)"}));
  EXPECT_EQ(got.Args, (std::vector<std::string>{"hi-x"}));
  v1::EnvVar from_secret;
  from_secret.Name = "TOKEN";
  // TOKEN now has a source but no literal value. The name is known, so the reference becomes ""
  // and does not stay as "$(TOKEN)", which is the result for an unknown name.
  from_secret.ValueFrom.emplace();
  EXPECT_EQ(ExpandContainerCommandOnlyStatic({"$(TOKEN)"}, {from_secret}), (std::vector<std::string>{""}));
}

// Stands behind the filter and keeps the reason of each event that gets through, in order; past
// events are dropped.
class CountingRecorder : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string&, const std::string& reason,
             const std::string&) override {
    reasons.push_back(reason);
  }
  void PastEvent(const machinery::runtime::Object&, base::clock::Time, const std::string&, const std::string&,
                 const std::string&) override {}
  std::vector<std::string> reasons;
};

TEST(GenerateContainerRef, FieldPathsAndTheFilteringRecorder) {
  pkg::api::install::InstallDefault();
  v1::Pod pod = PodWithPolicy("Always");
  v1::Container second;
  second.Name = "web";
  pod.Spec.Containers.push_back(second);
  // The pod holds a copy of `second`, so the container cannot be matched by its address. Its name
  // fills the braces of the field path, while the reference's own Name is the pod's, here also
  // "web".
  auto ref = GenerateContainerRef(pod, second);
  ASSERT_TRUE(ref.ok()) << ref.status().message();
  EXPECT_EQ(ref->FieldPath, "spec.containers{web}");
  EXPECT_EQ(ref->Kind, "Pod");
  EXPECT_EQ(ref->Name, "web");
  v1::Container extra;
  extra.Name = "extra";
  // `extra` was never added to the pod. That is no error: the reference is still made, and the
  // prefix in its field path is what the recorder goes by below.
  auto implicit = GenerateContainerRef(pod, extra);
  ASSERT_TRUE(implicit.ok());
  EXPECT_EQ(implicit->FieldPath, "implicitly required container extra");

  CountingRecorder inner;
  auto rec = FilterEventRecorder(&inner);
  // Each event has a different reason, so the final comparison shows which one passed: the listed
  // container's, but neither the implicit container's nor the one about the pod itself.
  rec->Event(machinery::runtime::Object::From(*ref), "Normal", "kept", "");
  rec->Event(machinery::runtime::Object::From(*implicit), "Normal", "implicit", "");
  rec->Event(machinery::runtime::Object::From(pod), "Normal", "pod", "");
  EXPECT_EQ(inner.reasons, (std::vector<std::string>{"kept"}));
}

TEST(ConvertPodStatusToRunningPod, RunningContainersAndEverySandbox) {
  PodStatus st;
  st.ID = "u1";
  auto running = std::make_shared<ContainerStatus>();
  running->Name = "a";
  running->State = kContainerStateRunning;
  auto exited = std::make_shared<ContainerStatus>();
  exited->Name = "b";
  exited->State = kContainerStateExited;
  st.ContainerStatuses = {running, exited};
  // No state is set here, so the message reports its enum's zero default, which has to come out as
  // running.
  auto ready = std::make_shared<runtime::PodSandboxStatus>();
  ready->set_id("s1");
  auto gone = std::make_shared<runtime::PodSandboxStatus>();
  gone->set_id("s0");
  gone->set_state(runtime::SANDBOX_NOTREADY);
  st.SandboxStatuses = {ready, gone};
  // The two lists are treated differently: the exited container is left out, while the sandbox
  // that is not ready is kept and marked exited.
  Pod pod = ConvertPodStatusToRunningPod("docker", st);
  ASSERT_EQ(pod.Containers.size(), 1u);
  EXPECT_EQ(pod.Containers[0]->Name, "a");
  ASSERT_EQ(pod.Sandboxes.size(), 2u);
  EXPECT_EQ(pod.Sandboxes[0]->ID, (ContainerID{"docker", "s1"}));
  EXPECT_EQ(pod.Sandboxes[0]->State, kContainerStateRunning);
  EXPECT_EQ(pod.Sandboxes[1]->State, kContainerStateExited);
}

TEST(HasPrivilegedContainer, InitContainersDoNotCount) {
  v1::Pod pod = PodWithPolicy("Always");
  v1::Container init;
  init.SecurityContext.emplace();
  init.SecurityContext->Privileged = true;
  pod.Spec.InitContainers.push_back(init);
  EXPECT_FALSE(HasPrivilegedContainer(pod));
  // The same security context that did not count on the init container now does on a regular one.
  pod.Spec.Containers[0].SecurityContext = init.SecurityContext;
  EXPECT_TRUE(HasPrivilegedContainer(pod));
}

// Attach and the hooks read a container's spec by name: the regular
// containers are searched before the init containers, so an init container
// is found too, and a name in neither gives none.
TEST(GetContainerSpec, RegularBeforeInitThenNone) {
  v1::Pod pod = PodWithPolicy("Always");
  pod.Spec.Containers[0].Image = "regular";
  v1::Container init;
  init.Name = "setup";
  init.Image = "init";
  pod.Spec.InitContainers.push_back(init);
  // push_back copied `init`, so renaming it leaves "setup" alone. This second init container
  // shares the name "app" with the regular one, and only the image tells which was found.
  init.Name = "app";
  init.Image = "init-shadow";
  pod.Spec.InitContainers.push_back(init);
  struct Case {
    const char* name;
    const char* image;  // nullptr: no spec
  };
  for (const Case& c : std::vector<Case>{{"app", "regular"}, {"setup", "init"}, {"missing", nullptr}, {"", nullptr}}) {
    SCOPED_TRACE(c.name);
    const v1::Container* got = GetContainerSpec(pod, c.name);
    if (!c.image) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Image, c.image);
  }
}

// The pod's text in log lines and errors: name, namespace, then the UID in
// parentheses.
TEST(FormatPod, NameNamespaceAndUID) {
  Pod pod;
  pod.ID = "u1";
  pod.Name = "web";
  pod.Namespace = "default";
  EXPECT_EQ(FormatPod(pod), "web_default(u1)");
  // Empty fields keep their separators.
  EXPECT_EQ(FormatPod(Pod{}), "_()");
}

// Follows links and keeps only the nine permission bits, so set-ID and sticky bits never affect a
// comparison.
int ModeOf(const std::string& path) {
  return static_cast<int>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
}

// The host's MkdirAll makes the missing parents with the mode asked for, as
// far as the creation mask lets it through, and gives the last directory
// exactly that mode whatever the mask.
TEST(RealOS, MkdirAllMakesParentsWithTheMode) {
  base::testing::TempDir tmp;
  {
    // With nothing masked, parents and leaf must all show the full mode. The block ends this mask
    // before the tight one is set.
    base::testing::ScopedUmask open_mask(0);
    for (int mode : {0750, 0755}) {
      SCOPED_TRACE(mode);
      // A tree for each mode, so that the second pass also creates its directories. The number is
      // printed in decimal: 0750 gives "m488".
      const std::string top = tmp.path() + "/m" + std::to_string(mode);
      ASSERT_TRUE(RealOS().MkdirAll(top + "/b/c", mode).ok());
      for (const std::string& d : {top, top + "/b", top + "/b/c"}) EXPECT_EQ(ModeOf(d), mode) << d;
    }
  }
  // 0777 without the bits of 077 is 0700, which the parent gets. The leaf can reach 0777 only if
  // its mode is set again after creation.
  base::testing::ScopedUmask tight_mask(077);
  const std::string top = tmp.path() + "/masked";
  ASSERT_TRUE(RealOS().MkdirAll(top + "/leaf", 0777).ok());
  EXPECT_EQ(ModeOf(top), 0700) << "a parent keeps the mask";
  EXPECT_EQ(ModeOf(top + "/leaf"), 0777) << "the last directory gets the mode asked for";
}

// Writes to both streams in turn and fails; records what it was asked.
class TwoStreamRuntime final : public DirectStreamingRuntime {
 public:
  base::Status AttachContainer(const ContainerID&, machinery::util::framer::Reader*, WriteCloser*, WriteCloser*, bool,
                               TerminalSizeQueue*) override {
    return base::Unimplemented("attach");
  }
  base::Status ExecInContainer(const ContainerID& id, const std::vector<std::string>& cmd,
                               machinery::util::framer::Reader* in, WriteCloser* out, WriteCloser* err, bool tty,
                               TerminalSizeQueue* resize, Duration timeout) override {
    seen_id = id;
    seen_cmd = cmd;
    // True only if the runner passed no input, terminal or resize queue and handed on the
    // three-unit time-out unchanged.
    plain = in == nullptr && !tty && resize == nullptr && timeout == Duration(3);
    // The error write sits between two output writes, so buffering the streams apart and joining
    // them later would give a different text.
    out->Write("out1 ");
    err->Write("err ");
    out->Write("out2");
    // Fails after writing, so the test can check that output already produced is returned along
    // with the error.
    return base::Internal("exit status 2");
  }
  base::Status PortForward(const Pod&, int32_t, ReadWriteCloser&) override { return base::Unimplemented("pf"); }
  ContainerID seen_id;
  std::vector<std::string> seen_cmd;
  bool plain = false;
};

TEST(DirectStreamingRunner, BothStreamsInOrderKeptWithTheError) {
  // Declared before the runner, which is given a bare pointer to it, and so destroyed after it.
  TwoStreamRuntime rt;
  auto runner = DirectStreamingRunner(&rt);
  CommandOutput got = runner->RunInContainer(ContainerID{"docker", "c1"}, {"sh", "-c", "x"}, Duration(3));
  EXPECT_EQ(got.Output, "out1 err out2");
  EXPECT_FALSE(got.Err.ok());
  EXPECT_EQ(got.Err.status.message(), "exit status 2");
  EXPECT_EQ(rt.seen_id.ID, "c1");
  EXPECT_EQ(rt.seen_cmd, (std::vector<std::string>{"sh", "-c", "x"}));
  EXPECT_TRUE(rt.plain) << "no input, no terminal, no resizes, the caller's time-out";
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::container
