/*
 * Checks pid lookup, cgroup lookup, placement, gathering and setup against a host that the tests
 * describe themselves. FakeProc writes a small process table below a temporary directory and
 * records the OOM scores that would be applied, and where a hierarchy is needed a plain directory
 * with a cgroup.procs file serves as the mount point. Such files keep whatever was last written,
 * so a move changes neither a process's cgroup file nor the root's list. The last test uses the
 * real host and a forked child instead, and is skipped where a test cgroup cannot be made.
 */
#include "pkg/corvlet/cm/system_containers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/mutex.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/cm/test_cgroup.h"
#include "pkg/util/oom/oom.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

namespace fs = std::filesystem;

// A process table of the test's own: /proc/<pid>/{cgroup,exe,ns/pid}.
class FakeProc {
 public:
  // Pid 1 is added first because its namespace link is what other processes are compared with. The
  // callbacks capture this, so a FakeProc must stay where it was built and outlive each use of
  // host.
  FakeProc() {
    host.ProcRoot = dir.path() + "/proc";
    host.SelfPid = [] { return 77; };
    host.ApplyOOMScoreAdj = [this](int pid, int score) {
      base::MutexLock l(mu);
      scores.push_back(std::to_string(pid) + "=" + std::to_string(score));
      return base::OkStatus();
    };
    // An unknown name gives an empty list with an OK status, not an error; a test that needs the
    // lookup itself to fail replaces PidOf.
    host.PidOf = [this](const std::string& name) -> base::Result<std::vector<int>> { return by_name[name]; };
    host.DockerPidFile = dir.path() + "/docker.pid";
    host.ContainerdPidFile = dir.path() + "/containerd.pid";
    Add(1, "pid:[1]", "4:memory:/\n3:cpu,cpuacct:/\n");
  }
  // The link targets are only text to compare: "pid:[1]" names no existing file. A kernel thread
  // is one without an exe link. Adding the same pid twice to one table throws, since the links
  // exist already.
  void Add(int pid, const std::string& ns, const std::string& cgroup, bool kernel = false) {
    std::string d = host.ProcRoot + "/" + std::to_string(pid);
    fs::create_directories(d + "/ns");
    fs::create_symlink(ns, d + "/ns/pid");
    if (!kernel) fs::create_symlink("/bin/true", d + "/exe");
    std::ofstream(d + "/cgroup") << cgroup;
  }
  base::testing::TempDir dir;
  SystemHost host;
  std::map<std::string, std::vector<int>> by_name;
  base::Mutex mu;
  // One "pid=score" entry per call, in call order, so a comparison also checks which process came
  // first.
  std::vector<std::string> scores;
};

TEST(SystemContainers, PidFilesAndProcessLookup) {
  FakeProc p;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read, and each later write replaces the whole content.
  std::ofstream(p.host.DockerPidFile) << "42";
  EXPECT_EQ(*GetPidFromPidFile(p.host.DockerPidFile), 42);
  std::ofstream(p.host.DockerPidFile) << "+42";
  EXPECT_EQ(*GetPidFromPidFile(p.host.DockerPidFile), 42);
  std::ofstream(p.host.DockerPidFile) << "42\n";  // a line end does not parse
  EXPECT_EQ(GetPidFromPidFile(p.host.DockerPidFile).status().message(), "error parsing 42\n as a number: invalid syntax");
  // A pid file that opens but cannot be read says why, not that it is empty.
  const std::string unreadable = p.dir.path() + "/unreadable.pid";
  fs::create_directory(unreadable);
  EXPECT_EQ(GetPidFromPidFile(unreadable).status().message(),
            "error reading pid file " + unreadable + ": " + std::strerror(EISDIR));
  // The pid file still holds "42\n", which does not parse, so 43 can only come from the lookup by
  // name.
  p.by_name["docker"] = {43};
  EXPECT_EQ(*GetPidsForProcess(p.host, "docker", p.host.DockerPidFile), std::vector<int>{43});  // found by name
  p.by_name.erase("docker");
  p.host.PidOf = [](const std::string&) -> base::Result<std::vector<int>> { return base::NotFound("none"); };
  EXPECT_FALSE(GetPidsForProcess(p.host, "docker", p.host.DockerPidFile).ok());
}

TEST(SystemContainers, CgroupOfAProcessTable) {
  struct Case {
    const char* what;
    std::string cgroup;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"cpu path", "4:memory:/a\n3:cpu,cpuacct:/a\n", "/a", true},
      {"systemd path wins", "5:name=systemd:/sd\n4:memory:/a\n3:cpu,cpuacct:/a\n", "/sd", true},
      {"not unified", "4:memory:/m\n3:cpu,cpuacct:/c\n",
       "cpu and memory cgroup hierarchy not unified.  cpu: /c, memory: /m", false},
      {"no cpu", "4:memory:/a\n0::/a\n", "mountpoint for cpu not found", false},
  };
  // The "cpu,cpuacct" lines need the controller list split at its commas before cpu is found. In
  // the last case "0::/a" names no controller, so it cannot stand in for cpu.
  int pid = 100;
  for (const auto& c : cases) {
    FakeProc p;
    p.Add(++pid, "pid:[1]", c.cgroup);
    auto got = GetContainer(p.host, pid);
    EXPECT_EQ(got.ok(), c.ok) << c.what;
    // Which side is compared depends on the result, not on the expectation, so a wrong outcome
    // still prints the path or error that was got.
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want) << c.what;
  }
}

TEST(SystemContainers, PlacementSkipsOtherNamespacesAndSetsScores) {
  FakeProc p;
  p.Add(10, "pid:[1]", "4:memory:/\n3:cpu:/\n");
  p.Add(11, "pid:[2]", "4:memory:/\n3:cpu:/\n");  // another pid namespace
  // Pid 11 links to pid:[2] while init links to pid:[1]. Skipping it counts as success, so only
  // the empty score list shows that nothing was done.
  EXPECT_TRUE(EnsureProcessInContainerWithOOMScore(p.host, 11, -999, nullptr).ok());
  EXPECT_TRUE(p.scores.empty());
  EXPECT_TRUE(EnsureProcessInContainerWithOOMScore(p.host, 10, -999, nullptr).ok());
  EXPECT_EQ(p.scores, std::vector<std::string>{"10=-999"});
  // Pid 12345 was never added: a process whose exe link cannot be read counts as a kernel thread,
  // which includes one that has gone.
  EXPECT_TRUE(IsKernelPid(p.host, 12345));
  EXPECT_FALSE(IsKernelPid(p.host, 10));
}

TEST(SystemContainers, EngineProcessesByAPIVersion) {
  struct Case {
    const char* version;
    std::vector<std::string> scores;
  } cases[] = {{"1.22", {"20=-999"}}, {"1.23", {"20=-999", "21=-999"}}};
  // 1.23 itself is included in the versions that cover containerd. With no cgroup given only the
  // scores can show the effect, the daemon's (20) before containerd's (21).
  for (const auto& c : cases) {
    FakeProc p;
    p.Add(20, "pid:[1]", "4:memory:/\n3:cpu:/\n");
    p.Add(21, "pid:[1]", "4:memory:/\n3:cpu:/\n");
    std::ofstream(p.host.DockerPidFile) << "20";
    std::ofstream(p.host.ContainerdPidFile) << "21";
    EXPECT_TRUE(EnsureDockerInContainer(p.host, c.version, -999, nullptr).ok()) << c.version;
    EXPECT_EQ(p.scores, c.scores) << c.version;
  }
}

TEST(SystemContainers, SetupTasksAndRefusals) {
  auto p = std::make_shared<FakeProc>();
  p->Add(77, "pid:[1]", "4:memory:/agent\n3:cpu,cpuacct:/agent\n");
  std::string runtime = "unset", corvlet = "unset";
  SystemNames names{.ContainerRuntime = "docker",
                    .SetRuntimeCgroupsName = [&](const std::string& n) { runtime = n; },
                    .SetCorvletCgroupsName = [&](const std::string& n) { corvlet = n; }};
  // Points at the host member but shares ownership of the whole FakeProc, which the host's
  // callbacks refer to.
  std::shared_ptr<const SystemHost> host(p, &p->host);
  auto setup = SetupSystemContainers(names, {}, host);
  ASSERT_TRUE(setup.ok());
  EXPECT_TRUE(setup->containers.empty());  // nothing named: nothing is moved
  ASSERT_EQ(setup->periodic.size(), 2u);
  // Runs the tasks by hand, once. SelfPid is 77, so the agent's name comes from that entry's
  // cgroup file, and its score is set although no cgroup was named for it.
  for (const auto& t : setup->periodic) t();
  EXPECT_EQ(runtime, "");  // no engine daemon here
  EXPECT_EQ(corvlet, "/agent");
  EXPECT_EQ(p->scores, std::vector<std::string>{"77=-999"});

  names.SystemCgroupsName = "/";
  EXPECT_EQ(SetupSystemContainers(names, {}, host).status().message(), "system container cannot be root (\"/\")");
  names.SystemCgroupsName = "/system";
  names.CorvletCgroupsName = "/corvlet";
  // With a runtime other than docker and a cgroup named for the agent, neither discovery task is
  // left; two containers take their place.
  names.ContainerRuntime = "rkt";
  setup = SetupSystemContainers(names, {}, host);
  ASSERT_TRUE(setup.ok());
  EXPECT_EQ(setup->containers.size(), 2u);
  EXPECT_TRUE(setup->periodic.empty());
}

// A cgroup named relative, with a trailing slash or a dot is the one cgroup
// below each mount point, and a process already in it (as its cgroup file
// names it) is not moved again.
TEST(SystemContainers, PlacementTakesTheNameBelowTheRoot) {
  for (const char* name : {"corvlet", "/corvlet/", "/corvlet/."}) {
    SCOPED_TRACE(name);
    FakeProc p;
    p.Add(77, "pid:[1]", "4:memory:/agent\n3:cpu:/agent\n");
    p.Add(78, "pid:[1]", "4:memory:/corvlet\n3:cpu:/corvlet\n");
    const std::string mount = p.dir.path() + "/memory";
    fs::create_directories(mount + "/corvlet");
    // The file has to exist beforehand: in a plain directory no kernel provides it, and a move
    // needs it.
    std::ofstream(mount + "/corvlet/cgroup.procs") << "";
    CgroupSubsystems subsystems;
    subsystems.MountPoints["memory"] = mount;
    ProcessCgroup m(subsystems, name);
    EXPECT_EQ(m.Name(), "/corvlet");
    base::Status st = EnsureProcessInContainerWithOOMScore(p.host, 78, -999, &m);
    ASSERT_TRUE(st.ok()) << st.message();
    // The "?" fallback keeps an unreadable file from passing as an empty one.
    EXPECT_EQ(base::ReadFile(mount + "/corvlet/cgroup.procs").value_or("?"), "") << "78 is there already";
    st = EnsureProcessInContainerWithOOMScore(p.host, 77, -999, &m);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(base::ReadFile(mount + "/corvlet/cgroup.procs").value_or("?"), "77");
    EXPECT_EQ(p.scores, (std::vector<std::string>{"78=-999", "77=-999"}));
    // Without the slash this is the sibling "memorycorvlet", which joining mount point and
    // relative name directly would create.
    EXPECT_FALSE(fs::exists(mount + "corvlet"));
  }
}

// The root cgroup of a hierarchy in the test's own directory: what its list
// holds decides whether anything moves, and every attempt that moves nothing
// for good counts towards the limit.
TEST(SystemContainers, GatheringTheRootsProcesses) {
  struct Case {
    const char* what;
    const char* root_procs;
    std::vector<std::string> want_errors;  // none: success
  } cases[] = {
      {"only init and kernel threads: nothing moves", "1\n2\n", {}},
      {"a root list that cannot be read",
       "1\nnot-a-pid\n",
       {"failed to list PIDs for root: unexpected line in", "ran out of attempts to create system containers \"/system\""}},
      {"a process that never leaves the root",
       "1\n5\n",
       {"failed to move PID 5 into the system container \"/system\"",
        "ran out of attempts to create system containers \"/system\""}},
  };
  for (const auto& c : cases) {
    FakeProc p;
    p.Add(2, "pid:[1]", "", /*kernel=*/true);
    p.Add(5, "pid:[1]", "4:memory:/\n3:cpu:/\n");
    const std::string mount = p.dir.path() + "/memory";
    fs::create_directories(mount);
    // Nothing takes a pid out of this plain file, so pid 5 is found again at each attempt until
    // the limit ends the loop.
    std::ofstream(mount + "/cgroup.procs") << c.root_procs;
    CgroupSubsystems subsystems;
    subsystems.MountPoints["memory"] = mount;
    // The system cgroup's directory is made, but without a process list a
    // move into it fails.
    base::Status st = EnsureSystemCgroups(p.host, ProcessCgroup(subsystems, "/"), ProcessCgroup(subsystems, "/system"));
    if (c.want_errors.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
      // With nothing to move, not even the directory is made.
      EXPECT_FALSE(fs::exists(mount + "/system")) << c.what;
    }
    // Each listed text must appear in the one status returned: the cause as well as the running
    // out of attempts.
    for (const auto& want : c.want_errors) {
      EXPECT_NE(st.message().find(want), std::string::npos) << c.what << ": " << st.message();
    }
  }
}

// On the host's hierarchies, below a cgroup this test makes: a child
// process of the test is gathered into the system cgroup, then placed into
// another one with its OOM score. Nothing else moves.
TEST(SystemContainers, HostChildIsGatheredAndPlaced) {
  std::string why;
  auto own = TestCgroup::Make("unicorv-syscg-test", {"memory", "cpu", "cpuacct", "cpuset"}, &why);
  if (!own) GTEST_SKIP() << why;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The child waits for end of file on the pipe, which comes only when no write end is open; it
  // therefore closes its own copy first.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[1]);
    char b;
    (void)!::read(pipefd[0], &b, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(pipefd[0]);
  // Closing the write end must come before waitpid, or the wait would never end. Declared after
  // own, it is destroyed earlier, so the child has exited before the cgroup is removed, also when
  // an ASSERT returns early.
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child, pipefd[1]};

  ProcessCgroup root(own->subsystems, own->name);
  ASSERT_TRUE(root.Apply(child).ok());
  // A failed read yields {-1}, which matches neither an empty list nor the child.
  auto pids = [](const ProcessCgroup& c) {
    auto p = c.Pids();
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.value_or(std::vector<int>{-1});
  };
  ASSERT_EQ(pids(root), std::vector<int>{child});
  SystemHost h = RealSystemHost();
  h.InitPid = ::getpid();  // the test's own pid namespace stands for the host's
  std::vector<std::string> scores;
  // A score meant for any other process is refused here before it reaches the host.
  h.ApplyOOMScoreAdj = [&](int pid, int score) {
    if (pid != child) return base::Internal("not the test's child");
    scores.push_back(std::to_string(score));
    return util::oom::NewOOMAdjuster()->ApplyOOMScoreAdj(pid, score);
  };

  ProcessCgroup system(own->subsystems, own->name + "/system");
  base::Status st = EnsureSystemCgroups(h, root, system);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(pids(root).empty());
  EXPECT_EQ(pids(system), std::vector<int>{child});

  ProcessCgroup agent(own->subsystems, own->name + "/corvlet");
  st = EnsureProcessInContainerWithOOMScore(h, child, 321, &agent);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(pids(agent), std::vector<int>{child});
  auto in = GetContainer(h, child);
  ASSERT_TRUE(in.ok()) << in.status().message();
  // Only the end is compared, so a path with something in front of the test's cgroup is accepted.
  EXPECT_TRUE(in->ends_with(own->name + "/corvlet")) << *in;
  // Already there: not applied again, the score set again.
  EXPECT_TRUE(EnsureProcessInContainerWithOOMScore(h, child, 321, &agent).ok());
  EXPECT_EQ(scores, (std::vector<std::string>{"321", "321"}));
  // Reads back what the kernel holds; if the read fails, score is 0 and the check fails.
  std::ifstream score_file("/proc/" + std::to_string(child) + "/oom_score_adj");
  int score = 0;
  score_file >> score;
  EXPECT_EQ(score, 321);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
