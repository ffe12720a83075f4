/*
 * Runs a real engine and real network namespaces and checks both what they do and what they leave
 * behind. The tests that guard the host take a Snapshot first, stop the bed, and then pass the
 * first snapshot to ExpectHostUnchanged; the mount, cgroup and process checks cover what a
 * snapshot does not hold. The Demux test at the end needs no engine and works on frames built in
 * memory.
 */
#include <linux/capability.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/nodebed/bed.h"
#include "base/testing/nodebed/engine_client.h"
#include "base/testing/nodebed/host_snapshot.h"

namespace unicorv::base::testing::nodebed {
namespace {

using ::testing::HasSubstr;

HostSnapshot Snapshot() {
  auto s = TakeHostSnapshot();
  EXPECT_TRUE(s.ok()) << s.status().ToString();
  // A failed snapshot gives an empty one so that the caller can go on; the expectation above has
  // already failed the test.
  return s.ok() ? *s : HostSnapshot{};
}

// Compares field by field rather than with the struct's ==, so that a failure shows which part of
// the host changed and both texts.
void ExpectHostUnchanged(const HostSnapshot& before) {
  auto after = Snapshot();
  EXPECT_EQ(before.rules, after.rules);
  EXPECT_EQ(before.interfaces, after.interfaces);
  EXPECT_EQ(before.sysctls, after.sysctls);
  EXPECT_EQ(before.sockets, after.sockets);
}

// Looks in /sys/fs/cgroup itself and one level below, which covers both a unified hierarchy and
// one directory per controller. A cgroup nested deeper is not found.
bool AnyCgroupNamed(const std::string& name) {
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields no entries instead of
  // throwing.
  for (const auto& c : std::filesystem::directory_iterator("/sys/fs/cgroup", ec)) {
    if (std::filesystem::exists(c.path() / name)) return true;
  }
  return std::filesystem::exists(std::filesystem::path("/sys/fs/cgroup") / name);
}

bool MountedUnder(const std::string& dir) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    // The space in front ties the match to the start of a field, so a mount on the directory or on
    // a path beneath it counts, but not one that merely has the name further inside its path.
    if (line.find(" " + dir) != std::string::npos) return true;
  }
  return false;
}

TEST(EngineTest, RunsBusyboxOverItsSocketAndLeavesTheHostAsItWas) {
  auto before = Snapshot();
  auto engine = Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.status().ToString();
  // A copy, since the directory, cgroup and process id are still needed after Stop.
  BedInfo info = (*engine)->info();
  EXPECT_EQ(info.busybox_image, "unicorv.local/busybox:1.35");
  EXPECT_EQ(info.pause_image, "unicorv.local/pause-amd64:3.0");

  auto run = RunContainer(**engine, {"echo", "hi"});
  ASSERT_TRUE(run.ok()) << run.status().ToString();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "hi\n");
  EXPECT_EQ(run->err, "");
  // With all=1 the engine lists stopped containers too, so an empty list means that the container
  // was removed and not just ended.
  auto left = EngineRequest(info.socket, "GET", "/containers/json?all=1");
  ASSERT_TRUE(left.ok()) << left.status().ToString();
  EXPECT_EQ(left->body, "[]\n");

  // The pause image runs its program (asked only for its name here).
  auto pause = RunContainer(**engine, {"-v"}, info.pause_image);
  ASSERT_TRUE(pause.ok()) << pause.status().ToString();
  EXPECT_EQ(pause->out, "unicorv pause\n");

  ASSERT_TRUE((*engine)->Stop().ok());
  EXPECT_FALSE(std::filesystem::exists(info.dir));
  EXPECT_FALSE(MountedUnder(info.dir));
  EXPECT_FALSE(AnyCgroupNamed(info.cgroup_parent));
  // Signal 0 delivers nothing and only asks whether the process exists. An engine that had exited
  // but was not yet waited for would still answer 0, so this also needs it reaped.
  EXPECT_NE(::kill(info.engine_pid, 0), 0);
  ExpectHostUnchanged(before);
}

// Version 3 of the call fills two 32-bit words, so capability 24 is bit 24 of word 0 and
// capability 33 would be bit 1 of word 1. A failed call counts as not having the capability.
bool HasCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective >> (cap % 32)) & 1;
}

// What the runtime must work around on a host without CAP_SYS_RESOURCE: the
// engine refuses a negative OOM score adjustment and privileged containers
// with these reasons, and takes a positive adjustment.
TEST(EngineTest, RefusesWhatAHostWithoutSysResourceForbids) {
  auto engine = SharedEngine();
  ASSERT_TRUE(engine.ok()) << engine.status().ToString();
  bool allowed = HasCapability(CAP_SYS_RESOURCE);
  struct Case {
    std::string host_config;
    std::string refusal;
  } cases[] = {
      {"\"OomScoreAdj\":-100", "can't get final child's PID from pipe"},
      {"\"Privileged\":true", "unable to apply caps"},
  };
  for (const auto& c : cases) {
    auto run = RunContainer(**engine, {"true"}, "", c.host_config);
    // The same cases run on both kinds of host: with the capability they must succeed, without it
    // they must fail for the stated reason.
    if (allowed) {
      EXPECT_TRUE(run.ok()) << c.host_config << ": " << run.status().ToString();
    } else {
      ASSERT_FALSE(run.ok()) << c.host_config;
      EXPECT_THAT(run.status().message(), HasSubstr(c.refusal)) << c.host_config;
    }
  }
  // Raising the adjustment needs no capability, so this holds on either kind of host. cat reads
  // the value of its own process inside the container.
  auto positive = RunContainer(**engine, {"cat", "/proc/self/oom_score_adj"}, "", "\"OomScoreAdj\":500");
  ASSERT_TRUE(positive.ok()) << positive.status().ToString();
  EXPECT_EQ(positive->out, "500\n");
  auto left = EngineRequest((*engine)->socket(), "GET", "/containers/json?all=1");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->body, "[]\n") << "a refused container stayed behind";
}

TEST(EngineTest, AnEngineThatCannotStartFailsWithTheReason) {
  auto engine = Engine::Start({.import_images = false, .dockerd = "/nonexistent/dockerd"});
  ASSERT_FALSE(engine.ok());
  // The message must name both the program that was tried and the fact that it did not start.
  EXPECT_THAT(engine.status().message(), HasSubstr("/nonexistent/dockerd"));
  EXPECT_THAT(engine.status().message(), HasSubstr("did not start"));
}

TEST(NetNsTest, NatRulesMadeInsideStayInside) {
  auto before = Snapshot();
  auto ns = NetNs::Make();
  ASSERT_TRUE(ns.ok()) << ns.status().ToString();
  // The order matters: the chain has to exist before the PREROUTING rule can jump to it.
  for (std::vector<std::string> argv : {
           std::vector<std::string>{"iptables", "-w", "-t", "nat", "-N", "CORV-TEST"},
           std::vector<std::string>{"iptables", "-w", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "--dport", "80",
                                    "-j", "CORV-TEST"},
           std::vector<std::string>{"iptables", "-w", "-t", "nat", "-A", "CORV-TEST", "-p", "tcp", "-j", "DNAT",
                                    "--to-destination", "10.200.0.2:8080"},
       }) {
    auto r = (*ns)->Run(argv);
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    ASSERT_EQ(r->exit_code, 0) << ShowCommand(argv) << ": " << r->output;
  }
  auto saved = (*ns)->Run({"iptables-save", "-t", "nat"});
  ASSERT_TRUE(saved.ok() && saved->exit_code == 0);
  EXPECT_THAT(saved->output, HasSubstr(":CORV-TEST - [0:0]"));
  // iptables-save writes out the tcp match that --dport loads, hence the added "-m tcp". The DNAT
  // rule has no port match and is printed without it.
  EXPECT_THAT(saved->output, HasSubstr("-A PREROUTING -p tcp -m tcp --dport 80 -j CORV-TEST"));
  EXPECT_THAT(saved->output, HasSubstr("-A CORV-TEST -p tcp -j DNAT --to-destination 10.200.0.2:8080"));
  ExpectHostUnchanged(before);  // while the namespace holds its rules
  std::string dir = (*ns)->info().dir;
  ASSERT_TRUE((*ns)->Stop().ok());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(MountedUnder(dir));
  ExpectHostUnchanged(before);
}

// The port stays 0, so the kernel picks a free one and a busy port cannot make this fail; the
// answer then depends on whether the address is local. The socket belongs to the network namespace
// of the calling thread.
bool CanBind(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

TEST(NetNsTest, EnterMovesOnlyTheCallingThreadForItsScope) {
  auto ns = NetNs::Make();
  ASSERT_TRUE(ns.ok()) << ns.status().ToString();
  const auto& info = (*ns)->info();
  // Without this check a successful bind inside the scope would not show that the thread had
  // moved.
  ASSERT_FALSE(CanBind(info.veth_address)) << "the root namespace already has " << info.veth_address;
  {
    // Destroying this object at the closing brace takes the thread back, which the last check of
    // the test relies on.
    auto in = (*ns)->Enter();
    ASSERT_TRUE(in.ok()) << in.status().ToString();
    EXPECT_TRUE(CanBind(info.veth_address));
    EXPECT_TRUE(CanBind(info.bridge_address));
    auto links = RunCommand({"ip", "-o", "link", "show", "up"});  // a child started from here is inside too
    ASSERT_TRUE(links.ok());
    EXPECT_THAT(links->output, HasSubstr(info.bridge));
    // ip prints a veth as its name, an @ and its peer, so the @ keeps a longer name with the same
    // beginning from matching.
    EXPECT_THAT(links->output, HasSubstr(info.veth + "@"));
  }
  EXPECT_FALSE(CanBind(info.veth_address));
}

// Builds an 8-byte header, the stream number, three zeros and the length with its high byte first,
// and puts the data after it. 300 bytes of data give the length bytes 0, 0, 1, 44.
std::string Frame(char stream, std::string_view data) {
  std::string f = {stream, 0, 0, 0, char(data.size() >> 24), char(data.size() >> 16), char(data.size() >> 8),
                   char(data.size())};
  return f + std::string(data);
}

TEST(DemuxTest, SplitsFramesAndRefusesACutOne) {
  std::string big(300, 'x');  // a length above one byte
  // The stdout frames surround the stderr one and must still join in order; the empty frame adds
  // nothing.
  auto d = Demux(Frame(1, "hi\n") + Frame(2, "oops\n") + Frame(1, big) + Frame(1, ""));
  ASSERT_TRUE(d.ok()) << d.status().ToString();
  EXPECT_EQ(d->out, "hi\n" + big);
  EXPECT_EQ(d->err, "oops\n");
  std::string whole = Frame(1, "hello");
  // The whole frame is 8 + 5 = 13 bytes. The cuts fall inside the header, right after it with no
  // data, and one byte before the end.
  for (size_t cut : {size_t{3}, size_t{8}, whole.size() - 1}) {
    EXPECT_FALSE(Demux(whole.substr(0, cut)).ok()) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace unicorv::base::testing::nodebed
