// The manager's decisions one at a time: change computation, the next init
// container, container collection order, log reading, pulls with
// credentials, security contexts, labels and the instrumented services.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>

#include "base/testing/log_capture.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/corvruntime/labels.h"
#include "pkg/corvlet/corvruntime/logs.h"
#include "pkg/corvlet/corvruntime/security_context.h"
#include "pkg/corvlet/corvruntime/testing/fixture.h"

namespace unicorv::pkg::corvlet::corvruntime::testing {
namespace {

// Leaving host_network out and passing false give different records. Without it the status carries
// no linux part at all, so the change computation has no network mode to compare. With false the
// namespace options exist and say "pod network". Callers that want the sandbox judged on its state
// alone pass false.
std::shared_ptr<rt::PodSandboxStatus> Sandbox(const std::string& id, rt::PodSandboxState state, uint32_t attempt,
                                              std::optional<bool> host_network = std::nullopt) {
  auto s = std::make_shared<rt::PodSandboxStatus>();
  s->set_id(id);
  s->set_state(state);
  s->mutable_metadata()->set_attempt(attempt);
  // The mutable calls create each nested message on the way down, so the options are present in
  // the status even when the stored flag is false.
  if (host_network) s->mutable_linux()->mutable_namespaces()->mutable_options()->set_host_network(*host_network);
  return s;
}

// Builds the status of a running instance that matches its spec. The name and hash are read from
// `c` at the time of the call, so a test must finish renaming or editing the container first; a
// later change to the spec makes the instance look outdated. Tests that need an exited instance
// change State, and ExitCode where it matters, through the returned shared pointer.
container::ContainerStatusPtr Running(const v1::Container& c, const std::string& id) {
  auto s = std::make_shared<container::ContainerStatus>();
  s->ID = {"fakeruntime", id};
  s->Name = c.Name;
  s->State = container::kContainerStateRunning;
  s->Hash = container::HashContainer(c);
  return s;
}

// Covers when a pod needs a new sandbox, and which attempt number and old sandbox ID go with it.
// The attempt is 0 for a pod without sandboxes, otherwise one more than that of the first listed
// sandbox.
TEST_F(ManagerTest, ChangeComputationSandboxRules) {
  auto pod = MakePod("p", "Always", {"a"});
  container::PodStatus none;
  auto first = Manager().Syncs().ComputePodContainerChanges(pod, none);
  EXPECT_TRUE(first.CreateSandbox);
  EXPECT_EQ(first.Attempt, 0u);
  EXPECT_EQ(first.SandboxID, "");
  EXPECT_EQ(first.ContainersToStart.size(), 1u);
  EXPECT_TRUE(first.ContainersToKill.empty());

  container::PodStatus two_ready;
  // Statuses are listed newest first. Two ready sandboxes are one too many, so a new one is made;
  // its number comes from the first entry, 2 + 1 = 3, and not from the older one, which would give
  // 2.
  two_ready.SandboxStatuses = {Sandbox("new", rt::SANDBOX_READY, 2), Sandbox("old", rt::SANDBOX_READY, 1)};
  auto ch = Manager().Syncs().ComputePodContainerChanges(pod, two_ready);
  EXPECT_TRUE(ch.CreateSandbox);
  EXPECT_EQ(ch.Attempt, 3u);
  EXPECT_EQ(ch.SandboxID, "new");

  container::PodStatus network;
  // The sandbox was made on the host's network, which the pod does not ask for. It is replaced
  // though it is ready, and the count still goes on from it: 4 + 1 = 5.
  network.SandboxStatuses = {Sandbox("s", rt::SANDBOX_READY, 4, true)};
  auto changed = Manager().Syncs().ComputePodContainerChanges(pod, network);
  EXPECT_TRUE(changed.CreateSandbox);
  EXPECT_EQ(changed.Attempt, 5u);
  EXPECT_EQ(changed.SandboxID, "") << "a changed network mode names no sandbox";

  container::PodStatus bare;
  // Same state and attempt as the case before, but without the network argument, so the difference
  // in outcome comes from the missing options alone.
  bare.SandboxStatuses = {Sandbox("s", rt::SANDBOX_READY, 4)};
  EXPECT_FALSE(Manager().Syncs().ComputePodContainerChanges(pod, bare).CreateSandbox)
      << "no namespace options: kept whatever the pod's network";
}

// Runs one app container "a", up and with a matching hash, through a table of disturbances.
// Restart policy Never turns a restart into a plain kill for an unhealthy container, a dead
// sandbox or a failed init container. A changed hash restarts the container even under Never.
TEST_F(ManagerTest, ChangeComputationContainerRules) {
  // `init`: the state of the pod's one init container, "" when it has none.
  struct Case {
    std::string name, policy;
    bool liveness_fails, hash_changed;
    // Expected membership of "a" in the start, keep and kill sets. A restart shows as start and
    // kill together, since the old instance has to go before its replacement comes up.
    bool start, keep, kill;
    // Looked at only when `kill` is set. An empty text there demands an exactly empty message, not
    // just any message.
    std::string kill_message_prefix;
    // The two defaults let most rows stop after the prefix: a ready sandbox and no init container.
    bool sandbox_ready = true;
    std::string init = "";
  };
  for (const Case& c : std::vector<Case>{
           {"healthy", "Always", false, false, false, true, false, ""},
           {"unhealthy", "Always", true, false, true, false, true, "pod \"p_default(p-uid)\" container \"a\" is unhealthy"},
           {"unhealthy-never", "Never", true, false, false, false, true, ""},
           {"hash-never", "Never", false, true, true, false, true, "Pod \"p\" container \"a\" hash changed"},
           {"dead-sandbox", "Always", false, false, true, false, true, "Container {Name:a Image:", false, "running"},
           {"dead-sandbox-never", "Never", false, false, false, false, true, "", false, "running"},
           {"init-failed", "Always", false, false, true, false, true, "Failed to initialize pod. \"a\" will be restarted.",
            true, "failed"},
           {"init-failed-never", "Never", false, false, false, false, true, "", true, "failed"},
       }) {
    SCOPED_TRACE(c.name);
    auto pod = MakePod("p", c.policy, {"a"});
    container::PodStatus st;
    // The host network flag is given as false, so the options are present and agree with the pod.
    // Only the ready state can then make a row ask for a new sandbox.
    st.SandboxStatuses = {Sandbox("s", c.sandbox_ready ? rt::SANDBOX_READY : rt::SANDBOX_NOTREADY, 0, false)};
    auto running = Running(pod.Spec.Containers[0], "c1");
    // Flipping the lowest bit guarantees a hash different from the spec's, whatever the spec
    // hashes to.
    if (c.hash_changed) running->Hash ^= 1;
    st.ContainerStatuses = {running};
    container::ContainerStatusPtr init;
    if (!c.init.empty()) {
      // The init container is added to the spec and its status appended after the app container's,
      // so "a" stays at index 0, which the start check below counts on.
      pod.Spec.InitContainers = {v1::Container{.Name = "i", .Image = "busybox"}};
      init = Running(pod.Spec.InitContainers[0], "i1");
      if (c.init == "failed") {
        init->State = container::kContainerStateExited;
        init->ExitCode = 1;
      }
      st.ContainerStatuses.push_back(init);
    }
    // The fixture and the ID "c1" are shared by every row. Without the clearing, the failed probe
    // of "unhealthy-never" would still stand when "hash-never" runs. The "healthy" row shows that
    // a container with no recorded result is kept.
    liveness_.results.clear();
    if (c.liveness_fails) liveness_.results[running->ID] = false;
    auto ch = Manager().Syncs().ComputePodContainerChanges(pod, st);
    EXPECT_EQ(ch.ContainersToStart.count(0) > 0, c.start);
    EXPECT_EQ(ch.ContainersToKeep.count(running->ID) > 0, c.keep);
    // Fatal on a mismatch, because the lookups by index below would quietly insert an empty entry
    // for a missing ID and then check that.
    ASSERT_EQ(ch.ContainersToKill.count(running->ID) > 0, c.kill);
    // Killed and not started again: no message.
    if (c.kill) {
      const std::string& message = ch.ContainersToKill[running->ID].Message;
      if (c.kill_message_prefix.empty()) EXPECT_EQ(message, "");
      EXPECT_TRUE(message.starts_with(c.kill_message_prefix)) << message;
    }
    if (c.init == "running") {
      // A new sandbox keeps no init container: the running one is killed,
      // matching none of the pod's containers and with no message.
      EXPECT_TRUE(ch.InitContainersToKeep.empty());
      // Fatal for the same reason: the three lookups that follow must read an entry made by the
      // computation.
      ASSERT_EQ(ch.ContainersToKill.count(init->ID), 1u);
      EXPECT_EQ(ch.ContainersToKill[init->ID].Container, nullptr);
      EXPECT_EQ(ch.ContainersToKill[init->ID].Name, "i");
      EXPECT_EQ(ch.ContainersToKill[init->ID].Message, "");
    }
    if (c.init == "failed") EXPECT_TRUE(ch.InitFailed);
  }
}

// Walks two init containers, i1 then i2, through failure, success, a running successor and
// completion. The first state is checked through the full change computation as well as through
// FindNextInitContainerToRun.
TEST_F(ManagerTest, ChangeComputationInitContainers) {
  auto pod = MakePod("p", "Always", {"app"});
  // Both start as copies of the app container and are renamed before any status is built, so that
  // each status gets the name and hash of its own init container.
  pod.Spec.InitContainers = {pod.Spec.Containers[0], pod.Spec.Containers[0]};
  pod.Spec.InitContainers[0].Name = "i1";
  pod.Spec.InitContainers[1].Name = "i2";
  container::PodStatus st;
  st.SandboxStatuses = {Sandbox("s", rt::SANDBOX_READY, 0, false)};
  auto failed = Running(pod.Spec.InitContainers[0], "i1-1");
  failed->State = container::kContainerStateExited;
  failed->ExitCode = 1;
  st.ContainerStatuses = {failed};
  // i1 exited with 1 under policy Always: initialization counts as failed, one init instance is
  // kept, and the next container to run is i1 again, not i2.
  auto ch = Manager().Syncs().ComputePodContainerChanges(pod, st);
  EXPECT_TRUE(ch.InitFailed);
  EXPECT_EQ(ch.InitContainersToKeep.size(), 1u);
  auto next = FindNextInitContainerToRun(pod, st);
  ASSERT_NE(next.Failed, nullptr);
  EXPECT_EQ(next.Next->Name, "i1");
  EXPECT_FALSE(next.Done);

  // `failed` is shared with the status, so setting its exit code to 0 turns the recorded failure
  // into a success in place.
  failed->ExitCode = 0;
  auto running = Running(pod.Spec.InitContainers[1], "i2-1");
  // The newer instance goes first. With i2 running there is nothing to start and yet
  // initialization is not done, so a caller must check Done and not take an empty Next for
  // completion.
  st.ContainerStatuses = {running, failed};
  next = FindNextInitContainerToRun(pod, st);
  EXPECT_EQ(next.Next, nullptr);
  EXPECT_FALSE(next.Done) << "an init container still runs";
  // i2 is the last init container, so its exit, with no failing code set, completes the
  // initialization.
  running->State = container::kContainerStateExited;
  EXPECT_TRUE(FindNextInitContainerToRun(pod, st).Done);
}

// Before an init container starts again, its older exited instances are removed and the newest
// stays. "New" is the position in the list: the statuses go in as new, mid, old, and the first one
// met survives.
TEST_F(ManagerTest, PruneKeepsTheNewestExitedInitInstance) {
  auto pod = MakePod("p", "Always", {"app"});
  pod.Spec.InitContainers = {pod.Spec.Containers[0]};
  pod.Spec.InitContainers[0].Name = "init";
  container::PodStatus st;
  for (const char* id : {"new", "mid", "old"}) {
    auto s = Running(pod.Spec.InitContainers[0], id);
    s->State = container::kContainerStateExited;
    st.ContainerStatuses.push_back(s);
  }
  // The removal messages are verbose ones, so the level is raised, and the capture begun, before
  // the pruning runs.
  base::testing::ScopedVerbosity v4(4);
  base::testing::LogCapture log;
  Manager().Syncs().PruneInitContainersBeforeStart(pod, st, {});
  int removals = 0;
  // The recorded calls carry no container ID. The count proves that two of the three went; which
  // two is proved by the log lines below.
  for (const auto& c : runtime_.Calls()) removals += c == "RemoveContainer";
  EXPECT_EQ(removals, 2);
  // Each removal names the instance by its whole ID and counts the exited
  // instances met so far.
  for (const char* line : {"Removing init container \"init\" instance \"fakeruntime://mid\" 2",
                           "Removing init container \"init\" instance \"fakeruntime://old\" 3"}) {
    // The count in the message includes the instance that was kept: "new" is 1, so "mid" is told
    // as 2 and "old" as 3.
    EXPECT_TRUE(log.Has(line)) << line << "\n" << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  }
}

// Exited containers made directly in the runtime, `age` seconds old.
void AddExited(fake::FakeRuntimeService& rtm, const std::string& id, const std::string& uid, const std::string& name,
               int64_t created_ns) {
  rt::ContainerStatus s;
  s.set_id(id);
  s.mutable_metadata()->set_name(name);
  s.set_state(rt::CONTAINER_EXITED);
  // The value is an absolute time in nanoseconds, not an age; callers subtract from the clock's
  // now, so `now - 3000` is three microseconds ago.
  s.set_created_at(created_ns);
  s.mutable_image()->set_image("busybox");
  s.set_image_ref("sha256:busybox");
  (*s.mutable_labels())["io.corvane.pod.uid"] = uid;
  (*s.mutable_labels())["io.corvane.container.name"] = name;
  // Every container goes under the same sandbox ID. What sets them apart for the collector is the
  // pod UID and container name in the labels.
  rtm.AddContainer("sb", s);
}

// Gives the IDs as a set, so the checks do not depend on the order in which the runtime lists its
// containers.
std::set<std::string> Remaining(fake::FakeRuntimeService& rtm) {
  std::set<std::string> out;
  auto list = rtm.ListContainers(nullptr);
  for (const auto& c : *list) out.insert(c.id());
  return out;
}

// Runs the collector five times over one runtime, each pass starting from what the last one left.
// The policy's fields are the minimum age, the most dead instances per container, and the most in
// total; -1 sets no limit.
TEST_F(ManagerTest, ContainerCollectionOrder) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  // These pods count as existing, so their containers go by the policy's limits. The UID "gone"
  // used further down is left out on purpose, which makes its container one of a deleted pod.
  live_pods_ = {"u1", "u2", "u3"};
  AddExited(runtime_, "a1", "u1", "a", now - 3000);
  AddExited(runtime_, "a2", "u1", "a", now - 2000);
  AddExited(runtime_, "a3", "u1", "a", now - 1000);
  // One dead instance per container: of a1, a2 and a3, which share UID and name, the two older
  // ones are removed.
  ASSERT_TRUE(Manager().GarbageCollect({0s, 1, -1}, true, false).ok());
  EXPECT_EQ(Remaining(runtime_), (std::set<std::string>{"a3"})) << "the newest per container name stays";

  AddExited(runtime_, "b1", "u2", "b", now - 500);
  AddExited(runtime_, "c1", "u3", "c", now - 100);
  // No limit per container but two in total. a3, b1 and c1 are three; a3, created 1000 ns ago
  // against 500 and 100, is the oldest and goes, though it is the only one left of its own
  // container.
  ASSERT_TRUE(Manager().GarbageCollect({0s, -1, 2}, true, false).ok());
  EXPECT_EQ(Remaining(runtime_), (std::set<std::string>{"b1", "c1"})) << "the oldest of all goes";

  // Three passes over the same container change one condition at a time: first the age holds it
  // back, then the unready sources, and only with both out of the way is it removed.
  AddExited(runtime_, "young", "gone", "d", now);
  ASSERT_TRUE(Manager().GarbageCollect({1h, -1, -1}, true, false).ok());
  EXPECT_TRUE(Remaining(runtime_).count("young")) << "younger than the minimum age";
  ASSERT_TRUE(Manager().GarbageCollect({0s, -1, -1}, false, false).ok());
  EXPECT_TRUE(Remaining(runtime_).count("young")) << "sources not ready: a pod unknown to the agent stays";
  ASSERT_TRUE(Manager().GarbageCollect({0s, -1, -1}, true, false).ok());
  EXPECT_FALSE(Remaining(runtime_).count("young")) << "a deleted pod's container goes";
}

// Takes everything written and reports the full length. An empty write, which a follow uses to
// probe its reader, succeeds and adds nothing.
class StringWriter : public machinery::util::framer::Writer {
 public:
  machinery::util::framer::IoResult Write(std::string_view d) override {
    data.append(d);
    return {d.size(), base::OkStatus()};
  }
  std::string data;
};

TEST(ReadLogs, TailLimitTimestampsAndFormats) {
  base::testing::TempDir dir;
  std::string path = dir.path() + "/c_0.log";
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the first read. The file holds five complete lines and a sixth without its newline.
  std::ofstream(path) << "2026-01-01T00:00:01.500000000Z stdout one\n"
                         "2026-01-01T00:00:02Z stderr two 2\n"
                         "2026-01-01T00:00:03Z stdout three\n"
                         "2026-01-01T00:00:04Z stdout four\n"
                         "2026-01-01T00:00:05Z stdout five\n"
                         "2026-01-01T00:00:06Z stdout unfinished";
  // Tells the reader that the container is not running.
  auto never = [] { return base::Result<bool>(false); };
  // Returns what went to stdout and to stderr, as first and second. Each call has fresh writers,
  // so one set of options cannot see the output of another.
  auto read = [&](v1::PodLogOptions o) {
    StringWriter out, err;
    EXPECT_TRUE(ReadLogs(path, o, out, err, never).ok());
    return std::make_pair(out.data, err.data);
  };
  v1::PodLogOptions tail2;
  // The tail is counted over complete lines: five of them, so the last two are "four" and "five".
  // Counting the unfinished one would have given "five" alone.
  tail2.TailLines = 2;
  EXPECT_EQ(read(tail2).first, "four\nfive\n") << "the unfinished last line is not written";
  v1::PodLogOptions tail0;
  // Zero lines is a request of its own and yields nothing, while an unset tail reads from the
  // start, as the byte limit case below does.
  tail0.TailLines = 0;
  EXPECT_EQ(read(tail0).first, "");
  v1::PodLogOptions limit;
  // The limit counts the message bytes and not the stamp or stream name: "one\n" is 4 and "two
  // 2\n" is 6, which uses up the 10 before the third line.
  limit.LimitBytes = 10;
  auto limited = read(limit);
  EXPECT_EQ(limited.first + limited.second, "one\ntwo 2\n") << "10 bytes over both streams";
  EXPECT_EQ(limited.second, "two 2\n");
  v1::PodLogOptions ts;
  ts.Timestamps = true;
  // A tail of five covers all the complete lines, so the output begins with the first one. Its
  // stamp is written with nine digits of fraction and comes back as ".5".
  ts.TailLines = 5;
  EXPECT_TRUE(read(ts).first.starts_with("2026-01-01T00:00:01.5Z one\n"));

  // The same call reads the engine's JSON lines; the format is found from the file's content, with
  // no option to name it. The stream member decides which writer gets the text.
  std::string json = dir.path() + "/j.log";
  std::ofstream(json) << "{\"log\":\"hello\\n\",\"stream\":\"stderr\",\"time\":\"2026-01-01T00:00:00Z\"}\n";
  StringWriter out, err;
  ASSERT_TRUE(ReadLogs(json, {}, out, err, never).ok());
  EXPECT_EQ(err.data, "hello\n");
  EXPECT_EQ(out.data, "");

  std::string bad = dir.path() + "/bad.log";
  std::ofstream(bad) << "nonsense\n";
  // A line in neither format fails the read, and the error quotes the line with its newline
  // escaped.
  auto s = ReadLogs(bad, {}, out, err, never);
  EXPECT_EQ(s.message(), "failed to get parse function: unsupported log format: \"nonsense\\n\"");
}

// The engine's stamps are printed as it wrote them: its fraction and zone
// kept, trailing zeros dropped; the instant decides what is too old.
TEST(ReadLogs, DockerJSONStampsKeepTheirPrecisionAndZone) {
  const struct {
    // Carries its own leading comma, so that the empty row leaves a valid JSON object with no time
    // member. Such a line is stamped with the zero time, year 1.
    std::string time_member;  // the "time" member as written, or none
    std::string want;         // the line written with Timestamps
  } cases[] = {
      {R"(,"time":"2026-01-01T00:00:00.123456789Z")", "2026-01-01T00:00:00.123456789Z hi\n"},
      {R"(,"time":"2026-01-01T00:00:00.500000000Z")", "2026-01-01T00:00:00.5Z hi\n"},
      {R"(,"time":"2026-01-01T01:00:00.25+01:00")", "2026-01-01T01:00:00.25+01:00 hi\n"},
      {R"(,"time":"2026-01-01T00:00:00Z")", "2026-01-01T00:00:00Z hi\n"},
      {"", "0001-01-01T00:00:00Z hi\n"},
  };
  base::testing::TempDir dir;
  auto never = [] { return base::Result<bool>(false); };
  for (const auto& c : cases) {
    std::string path = dir.path() + "/j.log";
    // The file is emptied for each row, so the output holds that row's one line.
    std::ofstream(path, std::ios::trunc) << R"({"log":"hi\n","stream":"stdout")" << c.time_member << "}\n";
    v1::PodLogOptions ts;
    ts.Timestamps = true;
    StringWriter out, err;
    ASSERT_TRUE(ReadLogs(path, ts, out, err, never).ok()) << c.time_member;
    EXPECT_EQ(out.data, c.want) << c.time_member;
  }

  // 01:00 at +01:00 is midnight in UTC: older than half past midnight.
  std::string path = dir.path() + "/since.log";
  // In UTC the stamps are 00:00 and 00:45, on either side of the 00:30 bound. Compared by their
  // written hours, 01:00 and 01:45 would both count as later and "old" would be let through.
  std::ofstream(path) << R"({"log":"old\n","stream":"stdout","time":"2026-01-01T01:00:00+01:00"})" "\n"
                      << R"({"log":"new\n","stream":"stdout","time":"2026-01-01T01:45:00+01:00"})" "\n";
  v1::PodLogOptions since;
  since.SinceTime = *machinery::apis::meta::v1::Time::ParseRFC3339("2026-01-01T00:30:00Z");
  StringWriter out, err;
  ASSERT_TRUE(ReadLogs(path, since, out, err, never).ok());
  EXPECT_EQ(out.data, "new\n");

  std::string bad = dir.path() + "/bad.log";
  // Here the broken line is the first and only one, and the whole read fails. In the file below,
  // the broken lines come after a good one and the read goes on past them.
  std::ofstream(bad) << R"({"log":"x\n","stream":"stdout","time":"yesterday"})" "\n";
  EXPECT_FALSE(ReadLogs(bad, {}, out, err, never).ok()) << "a stamp that is no time fails the line";

  // A member of the wrong type fails its line, which is skipped: nothing is
  // written with the member left empty.
  std::string typed = dir.path() + "/typed.log";
  // The three middle lines have a number where a text belongs, in log, stream and time in turn.
  // The good lines around them show that reading starts normally and picks up again afterwards.
  std::ofstream(typed) << R"({"log":"a\n","stream":"stdout"})" "\n"
                       << R"({"log":5,"stream":"stdout"})" "\n"
                       << R"({"log":"b\n","stream":2})" "\n"
                       << R"({"log":"c\n","stream":"stdout","time":7})" "\n"
                       << R"({"log":"d\n","stream":"stdout"})" "\n";
  StringWriter typed_out, typed_err;
  ASSERT_TRUE(ReadLogs(typed, {}, typed_out, typed_err, never).ok());
  EXPECT_EQ(typed_out.data, "a\nd\n");
  EXPECT_EQ(typed_err.data, "");
}

// Lines older than the start asked for are left out: a number of seconds
// back from now, a point in time, and of the two the later one.
TEST(ReadLogs, SinceSecondsAndSinceTimeTheLaterWins) {
  using std::chrono::seconds;
  // The system clock is used because SinceSeconds counts back from the real time of the read,
  // which no option here can replace.
  const auto now = std::chrono::system_clock::now();
  auto stamp = [&](seconds ago) {
    // Cut to whole seconds, since the stamp is built from a time_t. That makes a stamp less than a
    // second older than asked for, which is nothing beside the gaps between the lines.
    auto t = std::chrono::floor<seconds>(now - ago);
    return machinery::apis::meta::v1::Time::Unix(std::chrono::system_clock::to_time_t(t), 0,
                                                 machinery::apis::meta::v1::Zone::kUTC);
  };
  base::testing::TempDir dir;
  std::string path = dir.path() + "/c_0.log";
  {
    // The surrounding block closes the file, and so writes it out, before the first case reads it.
    std::ofstream f(path);
    // Each line is many minutes from every bound below, so a slow run
    // cannot move one across.
    for (auto [ago, text] : {std::pair{seconds(7200), "two hours"}, std::pair{seconds(1800), "half an hour"},
                             std::pair{seconds(60), "a minute"}}) {
      f << stamp(ago).FormatRFC3339() << " stdout " << text << "\n";
    }
  }
  // With both bounds set, the one nearer to now wins. 600 seconds back against a time 3600 back
  // leaves the line that is 60 seconds old; three hours back against 3600 leaves those of 1800 and
  // 60, and drops the one of 7200.
  const struct {
    const char* what;
    std::optional<int64_t> since_seconds;
    std::optional<seconds> since_time_ago;
    std::string want;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "two hours\nhalf an hour\na minute\n"},
      {"seconds", 3600, std::nullopt, "half an hour\na minute\n"},
      {"time", std::nullopt, seconds(600), "a minute\n"},
      {"the seconds are later", 600, seconds(3600), "a minute\n"},
      {"the time is later", 3600 * 3, seconds(3600), "half an hour\na minute\n"},
  };
  auto never = [] { return base::Result<bool>(false); };
  for (const auto& c : cases) {
    v1::PodLogOptions o;
    o.SinceSeconds = c.since_seconds;
    if (c.since_time_ago) o.SinceTime = stamp(*c.since_time_ago);
    StringWriter out, err;
    ASSERT_TRUE(ReadLogs(path, o, out, err, never).ok()) << c.what;
    EXPECT_EQ(out.data, c.want) << c.what;
  }
}

// A failed write is logged with the message it could not write, and returned.
TEST(ReadLogs, AFailedWriteIsLoggedWithItsMessage) {
  // One local type serves for both streams, and each write takes no bytes and reports an error.
  struct Refusing : machinery::util::framer::Writer {
    machinery::util::framer::IoResult Write(std::string_view) override { return {0, base::Unavailable("gone")}; }
  } out, err;
  base::testing::TempDir dir;
  std::string path = dir.path() + "/c_0.log";
  // The message contains a real tab, to show that the logged form escapes it along with the
  // newline.
  std::ofstream(path) << "2026-01-01T00:00:01.500000000Z stdout one\ttab\n";
  base::testing::LogCapture logs;
  auto s = ReadLogs(path, {}, out, err, [] { return base::Result<bool>(false); });
  // The writer's error comes back unchanged; the file name and the message go to the log only.
  EXPECT_EQ(s.message(), "gone");
  EXPECT_TRUE(logs.Has("Failed with err gone when writing log for log file \"" + path +
                       "\": &{timestamp:2026-01-01T00:00:01.5Z stream:stdout log:\"one\\ttab\\n\"}"))
      << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
}

TEST(ReadLogs, FollowEndsWhenTheContainerStops) {
  base::testing::TempDir dir;
  std::string path = dir.path() + "/f.log";
  std::ofstream(path) << "2026-01-01T00:00:01Z stdout a\n";
  std::atomic<int> asked{0};
  v1::PodLogOptions o;
  o.Follow = true;
  StringWriter out, err;
  // The callback is reached once the reader has come to the end of the file. It appends "b" and
  // then says the container has stopped, so the reader must look at the file once more after that
  // answer. Ending at once would lose "b".
  auto s = ReadLogs(path, o, out, err, [&] {
    // The container's last words, written just before it was seen stopped.
    if (++asked == 1) std::ofstream(path, std::ios::app) << "2026-01-01T00:00:02Z stdout b\n";
    return base::Result<bool>(false);
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(out.data, "a\nb\n") << "what it wrote last is copied before the end";
  // The answer "stopped" is final: after the last read the callback is not asked again.
  EXPECT_EQ(asked.load(), 1);
}

// A reader that went away (its writes fail) ends a follow of a quiet log,
// though the container still runs.
TEST(ReadLogs, FollowEndsWhenTheReaderIsGone) {
  base::testing::TempDir dir;
  std::string path = dir.path() + "/f.log";
  std::ofstream(path) << "2026-01-01T00:00:01Z stdout a\n";
  v1::PodLogOptions o;
  o.Follow = true;
  struct Gone final : machinery::util::framer::Writer {
    machinery::util::framer::IoResult Write(std::string_view d) override {
      // Real data is accepted, so the error can only come from an empty write, the probe that a
      // follow makes while the log is quiet. Without that probe the read would not end, since the
      // callback keeps saying that the container runs.
      if (d.empty()) return {0, base::Unavailable("the client went away")};
      data += d;
      return {d.size(), base::OkStatus()};
    }
    std::string data;
  } out;
  // One writer takes both streams, so it does not matter which of the two the probe goes to.
  auto s = ReadLogs(path, o, out, out, [] { return base::Result<bool>(true); });
  EXPECT_EQ(s.message(), "the client went away");
  EXPECT_EQ(out.data, "a\n");
}

// gcc names the sanitizers by macro, clang by feature test.
#if defined(__SANITIZE_ADDRESS__)
#define UNICORV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Same name and value as in the branch above; the code below asks only whether it is defined.
#define UNICORV_SANITIZED 1
#endif
#endif

// A follow that cannot watch its file says what failed: the watcher
// itself (here: no descriptor left for it) or the watch of the path.
TEST(ReadLogsDeathTest, AFollowWithoutAWatcherSaysWhatFailed) {
  // In this style the child process starts the test program afresh and runs this test from its top
  // to the death statement. Everything before that statement therefore runs in the child as well,
  // in a temporary directory of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  base::testing::TempDir dir;
  const std::string path = dir.path() + "/f.log";
  v1::PodLogOptions o;
  o.Follow = true;
  // The container is said to run for good, so a follow cannot end normally and has to go on to set
  // up its watch.
  auto running = [] { return base::Result<bool>(true); };

  // The file goes once its first line is copied, before the watch is set.
  std::ofstream(path) << "2026-01-01T00:00:01Z stdout a\n";
  struct Removing final : machinery::util::framer::Writer {
    explicit Removing(std::string p) : path(std::move(p)) {}
    machinery::util::framer::IoResult Write(std::string_view d) override {
      // Removing the name leaves the reader's open descriptor working, so the first line is still
      // read to its end. Only the later watch, which goes by path, finds nothing there.
      if (!d.empty()) std::remove(path.c_str());
      return {d.size(), base::OkStatus()};
    }
    std::string path;
  } removing(path);
  auto s = ReadLogs(path, o, removing, removing, running);
  EXPECT_EQ(s.message(), "failed to watch file \"" + path + "\": No such file or directory");

#ifdef UNICORV_SANITIZED
  // A sanitizer runtime opens files of its own, which the limit below
  // leaves no room for.
  GTEST_SKIP() << "no descriptor to spare under the sanitizers";
#endif
  // Written again because the writer above deleted it; opening the log must succeed here for the
  // watcher to be what fails.
  std::ofstream(path) << "2026-01-01T00:00:01Z stdout a\n";
  // The limit is lowered in a child process, so the other tests keep their descriptors. Opening
  // and closing a file finds the lowest free number, say 3; a limit of 3 + 1 = 4 then allows 3 for
  // the log file and nothing for the watcher. The child prints the error to stderr, where the
  // pattern is matched, and exits with 0 when the read failed and 1 when it did not.
  EXPECT_EXIT(
      {
        // Room for the log file's descriptor and none more.
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(lowest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        machinery::util::framer::StringWriter out;
        auto st = ReadLogs(path, o, out, out, running);
        std::fputs(st.message().c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(st.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "could not create a watcher for log file \".*\": Too many open files");
}

// Covers the pull under several credentials, the lookup key, the combined error, the anonymous
// pull and the image reference.
TEST_F(ManagerTest, PullWithCredentialsInOrder) {
  credentials_.creds = {{"first", "p1", "", "", "", ""}, {"second", "p2", "", "", "", ""}};
  images_.AcceptOnlyUser("second");
  // The registry has a port, so the image name has two colons. Only the part after the last one is
  // a tag; the port has to survive in the lookup key checked below.
  auto ref = Manager().PullImage({"localhost:5000/team/app:1"}, {});
  ASSERT_TRUE(ref.ok()) << ref.status().message();
  EXPECT_EQ(credentials_.looked_up.back(), "localhost:5000/team/app") << "looked up without the tag";
  EXPECT_EQ(images_.PullUsers(), (std::vector<std::string>{"first", "second"}));
  const auto calls = images_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "PullImage:localhost:5000/team/app:1"), 2) << "pulled with the tag";
  // A credential after the one that served is never made.
  credentials_.creds.push_back({"third", "p3", "", "", "", ""});
  credentials_.provided.clear();
  ASSERT_TRUE(Manager().PullImage({"localhost:5000/team/app:1"}, {}).ok());
  EXPECT_EQ(credentials_.provided, (std::vector<std::string>{"first", "second"}));
  credentials_.creds.pop_back();

  // When each credential is refused, the errors are joined in the order of the attempts, so none
  // hides another.
  images_.AcceptOnlyUser("nobody");
  auto both = Manager().PullImage({"app:1"}, {});
  ASSERT_FALSE(both.ok());
  EXPECT_TRUE(both.status().message().starts_with("[unauthorized: first, unauthorized: second]"))
      << both.status().message();

  // With no credential known the image is still pulled once, under an empty user name.
  credentials_.creds.clear();
  images_.AcceptOnlyUser("");
  ASSERT_TRUE(Manager().PullImage({"app:2"}, {}).ok());
  EXPECT_EQ(images_.PullUsers().back(), "") << "anonymous";

  images_.AddImage("digested:1", "sha256:d", 5, {"digested@sha256:abc", "digested@sha256:def"});
  images_.AddImage("plain:1", "sha256:plain", 7);
  for (const auto& [image, ref] : std::vector<std::pair<std::string, std::string>>{
           {"digested:1", "digested@sha256:abc"},  // the first digest
           {"plain:1", "sha256:plain"},            // no digest: the ID
           {"absent:1", ""},                       // not present, no error
       }) {
    // An empty reference with an OK status means that the image is not present; a caller must not
    // read it as a failure.
    auto got = Manager().GetImageRef({image});
    ASSERT_TRUE(got.ok()) << image << ": " << got.status().message();
    EXPECT_EQ(*got, ref) << image;
  }
}

// The images' space is the plain sum of the sizes the runtime lists.
TEST_F(ManagerTest, ImageStatsSumTheListedSizes) {
  images_.AddImage("a:1", "sha256:a", 5);
  images_.AddImage("b:1", "sha256:b", 7);
  uint64_t listed = 0;
  // The fixture brings one image of 1000 bytes, so the sum is 1000 + 5 + 7 = 1012. It is compared
  // both with the listed sizes and with the plain number.
  auto all = Manager().ListImages();
  ASSERT_TRUE(all.ok()) << all.status().message();
  ASSERT_EQ(all->size(), 3u);  // the fixture's busybox too
  for (const auto& i : *all) listed += static_cast<uint64_t>(i.Size);
  EXPECT_EQ(listed, 1000u + 5 + 7);
  auto stats = Manager().ImageStats();
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->TotalStorageBytes, 1000u + 5 + 7);

  // Removes by ID, from the list taken earlier, so the loop does not depend on a listing that
  // shrinks as it goes.
  for (const auto& i : *all) ASSERT_TRUE(Manager().RemoveImage({i.ID}).ok()) << i.ID;
  stats = Manager().ImageStats();
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->TotalStorageBytes, 0u) << "no images";

  // The stats are built from the image list, so a failure to list must come out as an error and
  // not as zero bytes.
  images_.InjectError("ListImages", base::Unavailable("runtime down"));
  EXPECT_FALSE(Manager().ImageStats().ok());
}

// Three sources name a user here: the pod 1000, the container 0 and the image 33. The container's
// wins, and being 0 it also breaks the container's own non-root rule.
TEST(SecurityContext, EffectiveContextAndNonRoot) {
  v1::Pod pod;
  v1::Container c;
  c.Name = "web";
  pod.Spec.SecurityContext.emplace();
  pod.Spec.SecurityContext->RunAsUser = 1000;
  pod.Spec.SecurityContext->FSGroup = 2000;
  pod.Spec.SecurityContext->SupplementalGroups = {3000, 3001};
  c.SecurityContext.emplace();
  c.SecurityContext->RunAsUser = 0;
  c.SecurityContext->RunAsNonRoot = true;
  c.SecurityContext->Capabilities.emplace();
  c.SecurityContext->Capabilities->Add = {"NET_ADMIN"};
  c.SecurityContext->Capabilities->Drop = {"KILL"};
  // The annotation key ends in the container's name, so the profile applies to "web" and to no
  // other container of the pod.
  pod.ObjectMeta.Annotations["container.apparmor.security.beta.corvane.internal/web"] = "runtime/default";
  auto sc = DetermineEffectiveRuntimeSecurityContext(pod, c, 33, "", {4000});
  EXPECT_EQ(sc.run_as_user().value(), 0);
  EXPECT_EQ(sc.apparmor_profile(), "runtime/default");
  EXPECT_EQ(sc.capabilities().add_capabilities(0), "NET_ADMIN");
  // The order is the pod's FSGroup, then its supplemental groups, then the extra groups passed by
  // the caller.
  EXPECT_EQ(std::vector<int64_t>(sc.supplemental_groups().begin(), sc.supplemental_groups().end()),
            (std::vector<int64_t>{2000, 3000, 3001, 4000}));
  // The image's user 33 would pass, but it is not considered once the container sets a user.
  EXPECT_EQ(VerifyRunAsNonRoot(pod, c, 33).message(), "container's runAsUser breaks non-root policy");

  v1::Pod plain;
  v1::Container image_user;
  image_user.SecurityContext.emplace();
  image_user.SecurityContext->RunAsNonRoot = true;
  // With no user in either context the image's user decides: 0 is refused and 33 passes.
  EXPECT_EQ(VerifyRunAsNonRoot(plain, image_user, 0).message(), "container has runAsNonRoot and image will run as root");
  EXPECT_TRUE(VerifyRunAsNonRoot(plain, image_user, 33).ok());
  // An image that names its user by text gives a name and no number. The number has to stay unset,
  // as 0 would mean root.
  auto named = DetermineEffectiveRuntimeSecurityContext(plain, v1::Container{}, std::nullopt, "nobody", {});
  EXPECT_FALSE(named.has_run_as_user());
  EXPECT_EQ(named.run_as_username(), "nobody");
  EXPECT_TRUE(named.has_namespace_options());
  EXPECT_FALSE(named.has_capabilities());

  // A capabilities record without names still reaches the runtime, empty.
  v1::Container empty_caps;
  empty_caps.SecurityContext.emplace();
  empty_caps.SecurityContext->Capabilities.emplace();
  auto empty = DetermineEffectiveRuntimeSecurityContext(plain, empty_caps, std::nullopt, "", {});
  ASSERT_TRUE(empty.has_capabilities());
  EXPECT_EQ(empty.capabilities().add_capabilities_size(), 0);
  EXPECT_EQ(empty.capabilities().drop_capabilities_size(), 0);
}

// The conversion of one core context: absent stays absent, and each part
// reaches the message only when set; run-as-non-root never does.
TEST(SecurityContext, ConversionCopiesOnlyWhatIsSet) {
  EXPECT_FALSE(ConvertToRuntimeSecurityContext(std::nullopt));
  EXPECT_FALSE(ConvertToRuntimeCapabilities(std::nullopt));

  v1::SecurityContext non_root;
  non_root.RunAsNonRoot = true;
  auto bare = ConvertToRuntimeSecurityContext(non_root);
  ASSERT_TRUE(bare);
  // A serialized size of zero means that no field at all was set, so run-as-non-root left no trace
  // under any name.
  EXPECT_EQ(bare->ByteSizeLong(), 0u) << bare->ShortDebugString();

  v1::SecurityContext full;
  full.Capabilities = v1::Capabilities{.Add = {"NET_ADMIN", "SYS_TIME"}, .Drop = {"KILL"}};
  // False is also this field's default in the message, so the check below shows only that it does
  // not become true.
  full.Privileged = false;
  full.SELinuxOptions = v1::SELinuxOptions{.User = "u", .Role = "r", .Type = "t", .Level = "s0"};
  full.RunAsUser = 0;
  full.ReadOnlyRootFilesystem = true;
  auto sc = ConvertToRuntimeSecurityContext(full);
  ASSERT_TRUE(sc);
  EXPECT_EQ(std::vector<std::string>(sc->capabilities().add_capabilities().begin(),
                                     sc->capabilities().add_capabilities().end()),
            (std::vector<std::string>{"NET_ADMIN", "SYS_TIME"}));
  EXPECT_EQ(std::vector<std::string>(sc->capabilities().drop_capabilities().begin(),
                                     sc->capabilities().drop_capabilities().end()),
            (std::vector<std::string>{"KILL"}));
  EXPECT_FALSE(sc->privileged());
  // Comparing the whole printed message covers the four parts together and would also show a stray
  // extra one.
  EXPECT_EQ(sc->selinux_options().ShortDebugString(), "user: \"u\" role: \"r\" type: \"t\" level: \"s0\"");
  ASSERT_TRUE(sc->has_run_as_user()) << "user 0 (root) is set, not absent";
  EXPECT_EQ(sc->run_as_user().value(), 0);
  EXPECT_TRUE(sc->readonly_rootfs());
  EXPECT_FALSE(sc->has_namespace_options()) << "the pod's namespaces are added by the caller";
}

// The merge the runtime and the non-root check start from: the pod gives
// SELinux options, run-as-user and run-as-non-root; whatever the container
// sets wins.
TEST(SecurityContext, EffectiveContextMergesPodAndContainer) {
  v1::SELinuxOptions pod_selinux{.User = "pod_u", .Level = "s0:c1"};
  // Sets no level, unlike the pod's options. The last case uses this to show that the container's
  // options replace the pod's as a whole: the result has no level, not the pod's "s0:c1".
  v1::SELinuxOptions own_selinux{.User = "own_u"};
  v1::Pod pod;
  v1::Container bare;
  EXPECT_FALSE(DetermineEffectiveSecurityContext(pod, bare)) << "neither has a context";

  v1::Container own;
  own.SecurityContext.emplace();
  own.SecurityContext->Privileged = true;
  own.SecurityContext->RunAsUser = 7;
  EXPECT_EQ(DetermineEffectiveSecurityContext(pod, own), own.SecurityContext) << "only the container has one";

  pod.Spec.SecurityContext.emplace();
  pod.Spec.SecurityContext->SELinuxOptions = pod_selinux;
  pod.Spec.SecurityContext->RunAsUser = 1000;
  pod.Spec.SecurityContext->RunAsNonRoot = true;
  pod.Spec.SecurityContext->FSGroup = 2000;  // not a container setting
  // What the pod hands down to a container. The FSGroup set above is missing here because the
  // container's context has no place for it.
  v1::SecurityContext from_pod{.SELinuxOptions = pod_selinux, .RunAsUser = 1000, .RunAsNonRoot = true};
  EXPECT_EQ(DetermineEffectiveSecurityContext(pod, bare), from_pod) << "only the pod has one";

  // Starts from the pod's part and changes just the two settings that the container makes, so the
  // pod's SELinux options and non-root flag are expected to remain.
  v1::SecurityContext merged = from_pod;
  merged.Privileged = true;
  merged.RunAsUser = 7;
  EXPECT_EQ(DetermineEffectiveSecurityContext(pod, own), merged) << "the pod's settings the container leaves stand";

  v1::Container all;
  // False and 0 are real settings here. They must beat the pod's true and 1000, which a merge that
  // took them for "unset" would get wrong.
  all.SecurityContext = v1::SecurityContext{.Capabilities = v1::Capabilities{.Add = {"NET_ADMIN"}},
                                            .Privileged = false,
                                            .SELinuxOptions = own_selinux,
                                            .RunAsUser = 0,
                                            .RunAsNonRoot = false,
                                            .ReadOnlyRootFilesystem = true};
  EXPECT_EQ(DetermineEffectiveSecurityContext(pod, all), all.SecurityContext) << "every container setting wins";
}

// Writes a container's annotations and reads them back, then covers values that do not parse and
// the length of the symlink names.
TEST(Labels, AnnotationsRoundTrip) {
  v1::Pod pod;
  pod.ObjectMeta.Name = "web";
  pod.Spec.TerminationGracePeriodSeconds = 30;
  v1::Container c;
  c.Name = "nginx";
  c.Ports = {{"http", 0, 80, "TCP", ""}};
  c.Lifecycle.emplace();
  c.Lifecycle->PreStop.emplace();
  c.Lifecycle->PreStop->Exec.emplace();
  c.Lifecycle->PreStop->Exec->Command = {"sleep", "1"};
  auto a = NewContainerAnnotations(c, pod, 3);
  EXPECT_EQ(a["io.corvane.container.restartCount"], "3");
  EXPECT_EQ(a["io.corvane.pod.terminationGracePeriod"], "30");
  // The pod is not being deleted, so the key is left out. Writing 0 instead would read back as a
  // real grace period of zero.
  EXPECT_FALSE(a.count("io.corvane.pod.deletionGracePeriod"));
  ProtoMap m;
  ToProtoMap(a, &m);
  auto info = GetContainerInfoFromAnnotations(m);
  EXPECT_EQ(info.Hash, container::HashContainer(c));
  EXPECT_EQ(info.RestartCount, 3);
  ASSERT_TRUE(info.PreStopHandler);
  EXPECT_EQ(info.PreStopHandler->Exec->Command, (std::vector<std::string>{"sleep", "1"}));
  ASSERT_EQ(info.ContainerPorts.size(), 1u);
  EXPECT_EQ(info.ContainerPorts[0].ContainerPort, 80);

  ProtoMap bad;
  // Not a hexadecimal number, so the hash reads as 0 and the problem is logged; the call itself
  // has no error to return. The second key is there for its quotes, and because it sorts ahead of
  // the first in the logged map.
  bad["io.corvane.container.hash"] = "xyz";
  bad["io.corvane.a"] = "say \"hi\"";
  {
    base::testing::LogCapture log;
    EXPECT_EQ(GetContainerInfoFromAnnotations(bad).Hash, 0u);
    // The annotations are told as a map of quoted texts.
    EXPECT_TRUE(std::ranges::any_of(log.Lines(), [](const std::string& l) {
      return l.starts_with(R"(Unable to get "io.corvane.container.hash" from annotations )"
                           R"(map["io.corvane.a":"say \"hi\"" "io.corvane.container.hash":"xyz"]: )");
    })) << ::testing::PrintToString(log.Lines());
  }
  ProtoMap hex;
  // Hashes are written in hexadecimal without a prefix: 10 * 16 + 11 = 171.
  hex["io.corvane.container.hash"] = "ab";
  EXPECT_EQ(GetContainerInfoFromAnnotations(hex).Hash, 171u);
  // Counts and grace periods are decimals that may carry a sign; a hash has none.
  ProtoMap signed_numbers;
  signed_numbers["io.corvane.container.hash"] = "+ab";
  signed_numbers["io.corvane.container.restartCount"] = "+4";
  signed_numbers["io.corvane.pod.deletionGracePeriod"] = "+30";
  auto read = GetContainerInfoFromAnnotations(signed_numbers);
  EXPECT_EQ(read.Hash, 0u);
  EXPECT_EQ(read.RestartCount, 4);
  EXPECT_EQ(read.PodDeletionGracePeriod, std::optional<int64_t>(30));

  std::string id(64, 'f');
  EXPECT_EQ(LegacyLogSymlink("/var/log/containers", id, "nginx", "web", "default"),
            "/var/log/containers/web_default_nginx-" + id + ".log");
  std::string long_name(300, 'p');
  auto cut = LegacyLogSymlink("/d", id, "c", long_name, "ns");
  // The name is cut to 251 characters before the suffix: 251 + 4 = 255, the longest file name that
  // common Linux file systems take. The directory is not counted in that.
  EXPECT_EQ(cut.size(), std::string("/d/").size() + 251 + 4);
}

// Each typed read: a missing key is the zero value and no error, a value
// that does not parse is the error.
TEST(Labels, TypedReadsOfOneKey) {
  ProtoMap m;
  m["int"] = "-12";
  m["hex"] = "ff";
  m["i64"] = "9000000000";
  m["bad"] = "12x";
  m["json"] = R"({"exec":{"command":["true"]}})";
  m["ports"] = R"([{"containerPort":8080}])";
  m["notjson"] = "{";

  EXPECT_EQ(GetStringValueFromLabel(m, "int"), "-12");
  EXPECT_EQ(GetStringValueFromLabel(m, "missing"), "");

  EXPECT_EQ(GetIntValueFromLabel(m, "int").value(), -12);
  EXPECT_EQ(GetIntValueFromLabel(m, "missing").value(), 0);
  EXPECT_FALSE(GetIntValueFromLabel(m, "bad").ok());
  // 9000000000 is more than 2147483647. The read must fail instead of giving a wrapped number; the
  // 64-bit read further down takes the same text.
  EXPECT_FALSE(GetIntValueFromLabel(m, "i64").ok()) << "past the range of an int";

  EXPECT_EQ(GetUint64ValueFromLabel(m, "hex").value(), 255u);
  EXPECT_EQ(GetUint64ValueFromLabel(m, "missing").value(), 0u);
  EXPECT_FALSE(GetUint64ValueFromLabel(m, "int").ok()) << "a sign is no hexadecimal digit";

  EXPECT_EQ(GetInt64PointerFromLabel(m, "i64").value(), std::optional<int64_t>(9000000000));
  // Absent is kept apart from 0 here, unlike in the two reads above, because a grace period of 0
  // has a meaning of its own.
  EXPECT_EQ(GetInt64PointerFromLabel(m, "missing").value(), std::nullopt);
  EXPECT_FALSE(GetInt64PointerFromLabel(m, "bad").ok());

  v1::Handler h;
  // The value tells whether the key was there; a text that is no JSON is the error. Callers have
  // to check both.
  EXPECT_TRUE(GetJSONObjectFromLabel(m, "json", &h).value());
  ASSERT_TRUE(h.Exec);
  EXPECT_EQ(h.Exec->Command, (std::vector<std::string>{"true"}));
  v1::Handler untouched;
  untouched.Exec.emplace();
  EXPECT_FALSE(GetJSONObjectFromLabel(m, "missing", &untouched).value());
  EXPECT_TRUE(untouched.Exec) << "a missing key leaves the target as it was";
  EXPECT_FALSE(GetJSONObjectFromLabel(m, "notjson", &h).ok());
  std::vector<v1::ContainerPort> ports;
  EXPECT_TRUE(GetJSONObjectFromLabel(m, "ports", &ports).value());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].ContainerPort, 8080);

  // The directory's trailing slash is not doubled in the path.
  EXPECT_EQ(LogSymlink("/logs/", "web_default", "nginx", "abc"), "/logs/web_default_nginx-abc.log");
}

// The counters are shared by the whole process, so other tests may have moved them already. Each
// check compares with a value read at the start instead of a fixed number.
TEST_F(ManagerTest, InstrumentedServicesCountCallsAndErrors) {
  const auto& m = GetRuntimeMetrics();
  double ops = m.Operations->With({"start_container"})->Value();
  double errs = m.Errors->With({"image_status"})->Value();
  InstrumentedRuntimeService rs(&runtime_);
  (void)rs.StartContainer("missing");
  // The container does not exist, yet the call counts: operations are counted whatever their
  // outcome.
  EXPECT_EQ(m.Operations->With({"start_container"})->Value(), ops + 1);
  InstrumentedImageManagerService is(&images_);
  // The error is tied to the image "x", so the later lookup of "absent" reaches the normal path.
  images_.InjectError("ImageStatus:x", base::UnknownError("boom"));
  rt::ImageSpec spec;
  spec.set_image("x");
  EXPECT_EQ(is.ImageStatus(spec).status().message(), "boom");
  EXPECT_EQ(m.Errors->With({"image_status"})->Value(), errs + 1);
  spec.set_image("absent");
  auto none = is.ImageStatus(spec);
  ASSERT_TRUE(none.ok());
  // A null status with an OK result is how an absent image is told, and the error counter must not
  // move for it.
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(m.Errors->With({"image_status"})->Value(), errs + 1) << "an absent image is no error";
}

TEST_F(ManagerTest, UnknownContainerStateIsUnknown) {
  rt::ContainerStatus s;
  s.set_id("odd");
  s.mutable_metadata()->set_name("app");
  // Protobuf enums of this syntax can carry numbers that have no name, so a newer runtime may
  // report one. It has to become "unknown" and not fail the listing.
  s.set_state(static_cast<rt::ContainerState>(7));  // a state this side cannot name
  s.set_created_at(5);
  s.mutable_image()->set_image("busybox");
  s.set_image_ref("sha256:busybox");
  (*s.mutable_labels())["io.corvane.pod.uid"] = "u9";
  (*s.mutable_labels())["io.corvane.container.name"] = "app";
  runtime_.AddContainer("sb", s);
  // The state is converted on two separate paths, the pod list and the pod status, and both are
  // checked.
  auto pods = Manager().GetPods(true);
  ASSERT_TRUE(pods.ok());
  ASSERT_EQ(pods->size(), 1u);
  EXPECT_EQ((*pods)[0]->Containers[0]->State, "unknown");
  auto st = Manager().GetPodStatus("u9", "p", "ns");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)->ContainerStatuses[0]->State, "unknown");
}

TEST_F(ManagerTest, GetPodsGroupsByPod) {
  auto pod = MakePod("g", "Always", {"a", "b"});
  // A real sync puts one sandbox and two containers into the runtime, so the list below is read
  // from records that the manager itself labelled.
  ASSERT_TRUE(Sync(pod).Error().ok());
  auto pods = Manager().GetPods(false);
  ASSERT_TRUE(pods.ok());
  ASSERT_EQ(pods->size(), 1u);
  EXPECT_EQ((*pods)[0]->Sandboxes.size(), 1u);
  EXPECT_EQ((*pods)[0]->Containers.size(), 2u);
  EXPECT_EQ((*pods)[0]->Name, "g");
  {
    // The sandbox IDs are told as a list of quoted texts.
    base::testing::ScopedVerbosity v4(4);
    base::testing::LogCapture log;
    ASSERT_TRUE(Manager().GetPodStatus(pod.ObjectMeta.UID, pod.ObjectMeta.Name, pod.ObjectMeta.Namespace).ok());
    // The expected text uses the sandbox ID from the listing, because the runtime chose it during
    // the sync.
    const std::string want = "getSandboxIDByPodUID got sandbox IDs [\"" + (*pods)[0]->Sandboxes[0]->ID.ID + "\"] for pod ";
    EXPECT_TRUE(std::ranges::any_of(log.Lines(), [&](const std::string& l) { return l.starts_with(want); }))
        << want << ::testing::PrintToString(log.Lines());
  }
  auto id = Manager().GetPodContainerID(*(*pods)[0]);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Type, "fakeruntime");
  container::Pod empty;
  empty.Name = "n";
  empty.Namespace = "ns";
  empty.ID = "u";
  // A pod without sandboxes has no ID to give. The error names it as name_namespace(uid).
  EXPECT_EQ(Manager().GetPodContainerID(empty).status().message(), "sandboxes for pod \"n_ns(u)\" not found");
  EXPECT_EQ(Manager().GetNetNS({}).status().message(), "not supported");
  ASSERT_TRUE(Manager().UpdatePodCIDR("10.2.0.0/16").ok());
  EXPECT_EQ(runtime_.LastPodCIDR(), "10.2.0.0/16");
}

// Pods come from the listed sandboxes and from the pod labels of the listed
// containers: a container whose pod has no listed sandbox makes a pod of its
// own from its labels, and records without metadata, or a container without
// an image, are left out.
TEST_F(ManagerTest, GetPodsFromSandboxesAndContainerLabels) {
  auto sandbox = [](const std::string& id, const std::string& uid, rt::PodSandboxState state) {
    rt::PodSandboxStatus s;
    s.set_id(id);
    s.set_state(state);
    s.mutable_metadata()->set_uid(uid);
    s.mutable_metadata()->set_name("pod-" + uid);
    s.mutable_metadata()->set_namespace_("default");
    return s;
  };
  // The pod's name is passed apart from its UID, so that "orphan" in the result can have come from
  // the container's label and nowhere else.
  auto container = [](const std::string& id, const std::string& uid, const std::string& name, bool image = true) {
    rt::ContainerStatus s;
    s.set_id(id);
    s.set_state(rt::CONTAINER_RUNNING);
    s.mutable_metadata()->set_name(id);
    if (image) s.mutable_image()->set_image("busybox");
    (*s.mutable_labels())["io.corvane.pod.uid"] = uid;
    (*s.mutable_labels())["io.corvane.pod.name"] = name;
    (*s.mutable_labels())["io.corvane.pod.namespace"] = "default";
    return s;
  };
  runtime_.AddSandbox(sandbox("sb-u1", "u1", rt::SANDBOX_READY));
  // Not ready, so GetPods(false) leaves the sandbox out; its pod still appears because of the
  // running container c3.
  runtime_.AddSandbox(sandbox("sb-u2", "u2", rt::SANDBOX_NOTREADY));
  rt::PodSandboxStatus bare;
  bare.set_id("sb-bare");
  bare.set_state(rt::SANDBOX_READY);
  runtime_.AddSandbox(bare);
  runtime_.AddContainer("sb-u1", container("c1", "u1", "pod-u1"));
  runtime_.AddContainer("sb-u1", container("c2", "u1", "pod-u1"));
  runtime_.AddContainer("sb-u1", container("c-no-image", "u1", "pod-u1", false));
  runtime_.AddContainer("sb-u2", container("c3", "u2", "pod-u2"));
  runtime_.AddContainer("sb-gone", container("c4", "u3", "orphan"));
  rt::ContainerStatus no_metadata = container("c-no-metadata", "u4", "pod-u4");
  // This is the one container of pod u4, so leaving it out must make the whole pod vanish from the
  // result.
  no_metadata.clear_metadata();
  runtime_.AddContainer("sb-gone", no_metadata);

  auto pods = Manager().GetPods(false);
  ASSERT_TRUE(pods.ok()) << pods.status().message();
  // Keyed by pod UID, which makes the order of the pods irrelevant. Inside a pod the order still
  // counts: sandboxes first, then containers as listed.
  std::map<std::string, std::string> got;
  for (const auto& p : *pods) {
    std::vector<std::string> ids;
    for (const auto& s : p->Sandboxes) ids.push_back("sandbox " + s->ID.ID + " " + s->State);
    for (const auto& c : p->Containers) ids.push_back(c->ID.ID + " " + c->State);
    got[p->ID] = fmt::format("{}/{}: {}", p->Namespace, p->Name, fmt::join(ids, ", "));
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"u1", "default/pod-u1: sandbox sb-u1 running, c1 running, c2 running"},
                     {"u2", "default/pod-u2: c3 running"},  // its sandbox is not ready
                     {"u3", "default/orphan: c4 running"},
                 }));
}

// Protocol names are matched by exact case, so "udp" becomes TCP with a warning.
TEST(RuntimeManagerNames, ProtocolsAndTheStableKey) {
  for (const auto& [in, want, warns] : std::vector<std::tuple<std::string, rt::Protocol, bool>>{
           {"TCP", rt::TCP, false}, {"UDP", rt::UDP, false}, {"udp", rt::TCP, true}, {"", rt::TCP, true}}) {
    // A new capture for each row; otherwise the warning of one row could satisfy or spoil the
    // check of the next.
    base::testing::LogCapture log;
    EXPECT_EQ(ToRuntimeProtocol(in), want) << in;
    EXPECT_EQ(log.Has(fmt::format("Unknown protocol \"{}\": defaulting to TCP", in)), warns) << in;
  }
  v1::Pod pod;
  pod.ObjectMeta.Name = "web";
  pod.ObjectMeta.Namespace = "default";
  pod.ObjectMeta.UID = "u1";
  v1::Container c;
  c.Name = "app";
  c.Image = "busybox";
  // The hash closes the key, in lower-case hexadecimal. A new image changes the hash and with it
  // the key.
  EXPECT_EQ(GetStableKey(pod, c), fmt::format("web_default_u1_app_{:x}", container::HashContainer(c)));
  v1::Container changed = c;
  changed.Image = "busybox:2";
  EXPECT_NE(GetStableKey(pod, changed), GetStableKey(pod, c)) << "a changed container starts a fresh back-off";
}

// The sandbox's kernel parameters: the safe ones, then the unsafe ones, a
// name given in both taking the unsafe value; one entry that does not parse
// fails the whole set.
TEST(RuntimeManagerNames, KernelParametersFromTheAnnotations) {
  const std::map<std::string, std::string> both{
      {"security.alpha.corvane.internal/sysctls", "kernel.shm_rmid_forced=1,net.ipv4.ip_forward=0"},
      {"security.alpha.corvane.internal/unsafe-sysctls", "net.ipv4.ip_forward=1,kernel.msgmax=65536"}};
  auto got = GetSysctlsFromAnnotations(both);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{
                      {"kernel.msgmax", "65536"}, {"kernel.shm_rmid_forced", "1"}, {"net.ipv4.ip_forward", "1"}}));
  EXPECT_TRUE(GetSysctlsFromAnnotations({})->empty());
  // The entry has no equals sign, and the error names the entry, not the annotation it stood in.
  auto bad = GetSysctlsFromAnnotations({{"security.alpha.corvane.internal/unsafe-sysctls", "kernel.msgmax"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "sysctl \"kernel.msgmax\" not of the format sysctl_name=value");
  // No runtime status: no conditions, not a failure.
  EXPECT_TRUE(ToCorvRuntimeStatus(nullptr).Conditions.empty());
}

// The runtime's streaming URLs reach the client as redirect targets, so one
// that does not parse is an error, not a redirect.
TEST_F(ManagerTest, StreamingURLsMustParse) {
  // The four flags are stdin, stdout, stderr and tty. The runtime puts the container ID into its
  // URL, so an odd ID is the way to an odd URL below: a line break in it makes the parse fail.
  auto exec = Manager().GetExec({"fakeruntime", "c1"}, {"sh"}, false, true, true, false);
  ASSERT_TRUE(exec.ok()) << exec.status().message();
  EXPECT_EQ(*exec, "http://127.0.0.1/exec/c1");
  EXPECT_FALSE(Manager().GetExec({"fakeruntime", "c1\nX-Injected: 1"}, {"sh"}, false, true, true, false).ok());
  EXPECT_FALSE(Manager().GetAttach({"fakeruntime", "c1\r"}, false, true, true, false).ok());
  // The bracket of the IPv6 host is not closed, so the host cannot be read.
  EXPECT_EQ(StreamingURL("http://[::1/x").status().code(), base::Code::kInvalidArgument);
}

// The runtime takes the node's OOM policy, wide arithmetic included.
TEST(CorvruntimeOOMScore, TheNodesPolicy) {
  v1::Pod pod;
  v1::Container c{.Name = "c"};
  // 16Pi is 2^54 bytes; times 1000 that is about 1.8e19, beyond a signed 64-bit number. Computed
  // wide, 1000 minus the share is far below zero and is raised to 2. A wrapped product would turn
  // negative and push the score up instead.
  c.Resources.Requests["memory"] = *machinery::api::resource::ParseQuantity("16Pi");
  pod.Spec.Containers.push_back(c);
  EXPECT_EQ(GetContainerOOMScoreAdjust(pod, pod.Spec.Containers[0], 8LL << 30), 2);
  pod.Spec.Containers[0].Resources.Requests["memory"] = *machinery::api::resource::ParseQuantity("4Gi");
  // Half of the node's 8Gi is requested: 1000 - 1000 * 4 / 8 = 500.
  EXPECT_EQ(GetContainerOOMScoreAdjust(pod, pod.Spec.Containers[0], 8LL << 30), 500);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::corvruntime::testing
