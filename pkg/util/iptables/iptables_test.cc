/*
 * Runs the runner against a FakeExec that answers each program run with the next scripted output,
 * and checks the argument lists, standard input and results that come back. Because New consumes
 * the first two scripts for its version probes, the scripts a test passes must follow in the exact
 * order in which the runner starts programs. Two lock tests also use real lock files, one of them
 * in a forked child with namespaces of its own. The later tests cover the pure text helpers and
 * open real sockets through the local port openers.
 */
#include "pkg/util/iptables/iptables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/testing/log_capture.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/iptables/local_port.h"

namespace unicorv::pkg::util::iptables {
namespace {

using exec::FakeCall;
using exec::FakeExec;
using exec::FakeOutput;

// Joins the program name and its arguments, so that one comparison covers both which program ran
// and with what.
std::vector<std::string> Argv(const FakeCall& c) {
  std::vector<std::string> v = {c.name};
  v.insert(v.end(), c.args.begin(), c.args.end());
  return v;
}

// The two construction probes, then `rest`.
std::unique_ptr<FakeExec> Fake(std::string version, std::string restore_version, std::vector<FakeExec::Script> rest) {
  // The order matters: construction asks the main program for its version first and the restore
  // program second. As both runs count, scripts_used() is 2 before a test has called anything on
  // the runner.
  std::vector<FakeExec::Script> s = {FakeOutput(std::move(version)), FakeOutput(std::move(restore_version))};
  s.insert(s.end(), rest.begin(), rest.end());
  return std::make_unique<FakeExec>(std::move(s));
}

TEST(RunnerTest, VersionSelectsCheckAndWaitFlags) {
  struct Case {
    std::string version_output;
    std::vector<std::string> want;  // the command of EnsureChain
    int vstring_lines = 0;          // "not a valid version string" lines
  };
  // The versions sit on both sides of the thresholds: 1.4.19 is just below the first wait flag,
  // 1.4.20 and 1.4.21 take plain "-w", and from 1.4.22 on it is "-w2". Output without any version
  // falls back to no wait flag.
  const Case cases[] = {
      {"iptables v1.4.19", {"iptables", "-N", "C", "-t", "nat"}},
      {"iptables v1.4.20", {"iptables", "-w", "-N", "C", "-t", "nat"}},
      {"iptables v1.4.21", {"iptables", "-w", "-N", "C", "-t", "nat"}},
      {"iptables v1.4.22", {"iptables", "-w2", "-N", "C", "-t", "nat"}},
      {"iptables v1.8.9 (nf_tables)", {"iptables", "-w2", "-N", "C", "-t", "nat"}},
      {"no version here", {"iptables", "-N", "C", "-t", "nat"}},
      // Found but not a version: "-C" and no wait flag, each choice logged.
      {"iptables v01.6.1", {"iptables", "-N", "C", "-t", "nat"}, 2},
  };
  for (const auto& c : cases) {
    auto fe = Fake(c.version_output, "", {FakeOutput("")});
    base::testing::LogCapture log;
    auto r = New(*fe, Protocol::kIPv4);
    auto lines = log.Lines();
    // The logged text holds the version as extracted, without its "v". Two lines are expected for
    // "v01.6.1" because the check choice and the wait choice each report it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("vstring (01.6.1) is not a valid"); }),
              c.vstring_lines)
        << c.version_output;
    auto existed = r->EnsureChain("nat", "C");
    ASSERT_TRUE(existed.ok()) << c.version_output;
    EXPECT_FALSE(*existed);
    EXPECT_EQ(Argv(fe->calls().back()), c.want) << c.version_output;
    // The first recorded call is the construction probe, which carries no wait flag since the
    // version is not known yet.
    EXPECT_EQ(fe->calls()[0].args, std::vector<std::string>{"--version"});
  }
}

TEST(RunnerTest, EnsureChainAndRuleExitStatuses) {
  // In script order: "-N" exits 1 (the chain exists), "-N" exits 2 (a real error), "-C" exits 0
  // (the rule is present), then "-C" exits 1 and "-A" exits 0 (the rule was absent and is added).
  auto fe = Fake("iptables v1.6.1", "iptables-restore v1.6.1",
                 {FakeOutput("exists", 1), FakeOutput("bad", 2), FakeOutput(""), FakeOutput("", 1), FakeOutput("")});
  auto r = New(*fe, Protocol::kIPv4);
  auto a = r->EnsureChain("nat", "X");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(*a);
  auto b = r->EnsureChain("nat", "X");
  ASSERT_FALSE(b.ok());
  // The program's output is part of the message, after the exit status, so a caller sees both.
  EXPECT_EQ(b.status().message(), "error creating chain \"X\": exit status 2: bad");

  // Present: only the check runs.
  auto c = r->EnsureRule(RulePosition::kAppend, "nat", "POSTROUTING", {"-j", "MASQUERADE"});
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(*c);
  EXPECT_EQ(Argv(fe->calls().back()),
            (std::vector<std::string>{"iptables", "-w2", "-C", "POSTROUTING", "-t", "nat", "-j", "MASQUERADE"}));
  // Absent: checked, then appended.
  auto d = r->EnsureRule(RulePosition::kAppend, "nat", "POSTROUTING", {"-j", "MASQUERADE"});
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(*d);
  EXPECT_EQ(Argv(fe->calls().back()),
            (std::vector<std::string>{"iptables", "-w2", "-A", "POSTROUTING", "-t", "nat", "-j", "MASQUERADE"}));
}

// What the programs' exit statuses say, never their words: a flush's 1 is
// a missing chain; a delete's 1 is one only when the chain cannot be
// listed either (the legacy back end says 1 for a chain in use too); a
// check's 2 (a jump to a missing chain) means no such rule, so deleting it
// succeeds and adding it reports the add's failure.
TEST(RunnerTest, NotFoundByExitStatus) {
  // Consumed in this order: a flush exiting 1, a flush exiting 4, a delete with its listing (1,
  // 1), a delete with its listing (1, 0), the check of DeleteRule (2), and the check and add of
  // EnsureRule (2, 2). An additional program run anywhere would shift the later answers.
  auto fe = Fake("iptables v1.8.9", "", {FakeOutput("", 1), FakeOutput("", 4), FakeOutput("", 1), FakeOutput("", 1),
                                         FakeOutput("", 1), FakeOutput("-N X", 0), FakeOutput("", 2),
                                         FakeOutput("", 2), FakeOutput("bad", 2)});
  auto r = New(*fe, Protocol::kIPv4);
  EXPECT_TRUE(IsNotFoundError(r->FlushChain("nat", "X")));
  auto busy = r->FlushChain("nat", "X");
  EXPECT_FALSE(busy.ok());
  EXPECT_FALSE(IsNotFoundError(busy));
  EXPECT_TRUE(IsNotFoundError(r->DeleteChain("nat", "X")));
  // The last call is the listing, not the delete: DeleteChain runs "-S" after a status of 1 to
  // tell a missing chain from one in use.
  EXPECT_EQ(Argv(fe->calls().back()), (std::vector<std::string>{"iptables", "-w2", "-S", "X", "-t", "nat"}));
  // Here the listing succeeds, so the chain is there and the failed delete must stay an ordinary
  // error.
  auto in_use = r->DeleteChain("nat", "X");
  EXPECT_FALSE(in_use.ok());
  EXPECT_FALSE(IsNotFoundError(in_use));
  EXPECT_TRUE(r->DeleteRule("nat", "OUTPUT", {"-j", "MISSING"}).ok());
  auto add = r->EnsureRule(RulePosition::kAppend, "nat", "OUTPUT", {"-j", "MISSING"});
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.status().message(), "error appending rule: exit status 2: bad");
}

TEST(RunnerTest, DeleteRuleOfAnAbsentRuleRunsOnlyTheCheck) {
  auto fe = Fake("iptables v1.6.1", "", {FakeOutput("", 1)});
  auto r = New(*fe, Protocol::kIPv4);
  EXPECT_TRUE(r->DeleteRule("filter", "INPUT", {"-j", "X"}).ok());
  // Three runs are the two probes and the check; a "-D" would have made a fourth.
  EXPECT_EQ(fe->scripts_used(), 3u);
}

// Version 1.4.10 is just below kMinCheckVersion (1.4.11), so the runner cannot use "-C" and looks
// for the rule in iptables-save output instead.
TEST(RunnerTest, CheckWithoutDashCReadsTheSavedTable) {
  const std::string saved =
      "*nat\n"
      ":A - [0:0]\n"
      "-A A -m comment --comment \"two words\" -j MARK --set-xmark 0x4000/0x4000\n"
      "COMMIT\n";
  auto fe = Fake("iptables v1.4.10", "", {FakeOutput(saved), FakeOutput(saved)});
  auto r = New(*fe, Protocol::kIPv4);
  // Two spellings have to match here. The mark 0x04000 equals the saved 0x4000 once leading zeros
  // are dropped, and the single argument with a space equals the quoted text of the saved line.
  auto hit = r->EnsureRule(RulePosition::kAppend, "nat", "A",
                           {"-m", "comment", "--comment", "two words", "-j", "MARK", "--set-xmark", "0x04000/0x04000"});
  ASSERT_TRUE(hit.ok()) << hit.status().message();
  EXPECT_TRUE(*hit);
  EXPECT_EQ(Argv(fe->calls().back()), (std::vector<std::string>{"iptables-save", "-t", "nat"}));
  // Right words but one too many fields: not present, so it is appended.
  fe = Fake("iptables v1.4.10", "", {FakeOutput(saved), FakeOutput("")});
  r = New(*fe, Protocol::kIPv4);
  // These arguments lack "--set-xmark" and its value, so the saved rule contains all of them and
  // two fields more. Accepting a mere subset would take a different rule for the wanted one.
  auto miss = r->EnsureRule(RulePosition::kAppend, "nat", "A", {"-m", "comment", "--comment", "two words", "-j", "MARK"});
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(*miss);
  // "-A" is the first argument because 1.4.10 is also too old for a wait flag, which would
  // otherwise stand before it.
  EXPECT_EQ(fe->calls().back().args[0], "-A");
  // The same rule in a chain whose name only begins with the wanted one's
  // is no rule of the wanted chain: it is appended.
  const std::string other_chain =
      "*nat\n"
      ":A - [0:0]\n"
      ":A-X - [0:0]\n"
      "-A A-X -m comment --comment \"two words\" -j MARK --set-xmark 0x4000/0x4000\n"
      "COMMIT\n";
  fe = Fake("iptables v1.4.10", "", {FakeOutput(other_chain), FakeOutput("")});
  r = New(*fe, Protocol::kIPv4);
  auto prefixed = r->EnsureRule(RulePosition::kAppend, "nat", "A",
                                {"-m", "comment", "--comment", "two words", "-j", "MARK", "--set-xmark", "0x4000/0x4000"});
  ASSERT_TRUE(prefixed.ok()) << prefixed.status().message();
  EXPECT_FALSE(*prefixed);
  EXPECT_EQ(fe->calls().back().args[0], "-A");
  // A line of the right length that lacks a word is logged with its
  // fields, normalised, in the line's order.
  const int verbosity = base::Verbosity();
  // The mismatch is a debug line, so the verbosity is raised for this call. It is put back before
  // the assertions, since a failing ASSERT leaves the test at once.
  base::SetVerbosity(5);
  base::testing::LogCapture log;
  fe = Fake("iptables v1.4.10", "", {FakeOutput("-A A -m mark --mark 0x0004 -j DROP\n"), FakeOutput("")});
  r = New(*fe, Protocol::kIPv4);
  // The lengths agree: six arguments plus "-A A" make the eight fields of the saved line. Only
  // ACCEPT against DROP differs, as 0x0004 is normalised to 0x4, so the word comparison decides
  // and not the count.
  auto other = r->EnsureRule(RulePosition::kAppend, "nat", "A", {"-m", "mark", "--mark", "0x4", "-j", "ACCEPT"});
  base::SetVerbosity(verbosity);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
  EXPECT_TRUE(log.Has("DBG: fields is not a superset of args: fields=[-A A -m mark --mark 0x4 -j DROP]  "
                      "args=[-m mark --mark 0x4 -j ACCEPT]"));
}

TEST(RunnerTest, RestoreFlagsAndProgramsPerFamily) {
  // A version in the second probe tells the runner that iptables-restore can wait for the lock
  // itself, hence "--wait=2" below and no lock taken by the runner.
  auto fe = Fake("iptables v1.8.9", "iptables-restore v1.8.9", {FakeOutput(""), FakeOutput("oops", 1), FakeOutput("")});
  auto r = New(*fe, Protocol::kIPv4);
  EXPECT_TRUE(r->Restore("nat", "data", FlushFlag::kNoFlush, RestoreCountersFlag::kRestoreCounters).ok());
  EXPECT_EQ(Argv(fe->calls().back()),
            (std::vector<std::string>{"iptables-restore", "--wait=2", "-T", "nat", "--noflush", "--counters"}));
  EXPECT_EQ(fe->calls().back().stdin_data, "data");
  auto st = r->RestoreAll("x", FlushFlag::kFlush, RestoreCountersFlag::kNoRestoreCounters);
  // A failed restore reports the exit status with the program's output in parentheses.
  EXPECT_EQ(st.message(), "exit status 1 (oops)");
  std::string buf = "keep:";
  EXPECT_TRUE(r->SaveInto("filter", &buf).ok());
  EXPECT_EQ(Argv(fe->calls().back()), (std::vector<std::string>{"iptables-save", "-t", "filter"}));

  // IPv6: every program is the "6" one.
  auto fe6 = Fake("ip6tables v1.8.9", "v1.8.9", {FakeOutput(""), FakeOutput(""), FakeOutput("")});
  auto r6 = New(*fe6, Protocol::kIPv6);
  EXPECT_TRUE(r6->IsIpv6());
  ASSERT_TRUE(r6->EnsureChain("nat", "C").ok());
  EXPECT_EQ(fe6->calls().back().name, "ip6tables");
  ASSERT_TRUE(r6->SaveInto("nat", &buf).ok());
  EXPECT_EQ(fe6->calls().back().name, "ip6tables-save");
  // Empty data still starts the restore program; the runner does not shortcut it.
  ASSERT_TRUE(r6->RestoreAll("", FlushFlag::kNoFlush, RestoreCountersFlag::kNoRestoreCounters).ok());
  EXPECT_EQ(fe6->calls().back().name, "ip6tables-restore");
}

// The restore probe yields no version here, so the runner has to take the host's locks itself
// before it starts iptables-restore.
TEST(RunnerTest, RestoreWithoutWaitTakesTheHostLockAndTimesOut) {
  auto dir = std::filesystem::temp_directory_path() / ("iptlock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Paths paths;
  paths.lock_file = (dir / "xtables.lock").string();
  // The process id in both names keeps this test apart from the host's real locks and from other
  // test processes running at the same time.
  paths.lock_socket = "unicorv-test-xtables-" + std::to_string(::getpid());
  int held = ::open(paths.lock_file.c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so the runner's own open of the same file
  // conflicts with this one even within a single process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto fe = Fake("iptables v1.6.1", "no version", {FakeOutput("")});
  auto r = New(*fe, Protocol::kIPv4, paths);
  auto st = r->RestoreAll("x", FlushFlag::kNoFlush, RestoreCountersFlag::kNoRestoreCounters);
  EXPECT_EQ(st.message().rfind("failed to acquire new iptables lock: ", 0), 0u) << st.message();
  // Only the two probes ran. The third script is left over and answers the successful restore
  // further down.
  EXPECT_EQ(fe->scripts_used(), 2u);  // nothing ran
  ::close(held);
  // Free: the restore runs, without a wait flag.
  st = r->RestoreAll("x", FlushFlag::kNoFlush, RestoreCountersFlag::kNoRestoreCounters);
  // The same runner succeeds once the file is free, so the timed-out attempt must not have kept a
  // lock behind.
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Argv(fe->calls().back()), (std::vector<std::string>{"iptables-restore", "--noflush"}));
  std::filesystem::remove_all(dir);
}

// A lock file setting left empty is the host's lock file. A child stands in
// for the host: its own mount namespace with a tmpfs on /run, and its own
// network namespace for the older lock's abstract socket.
TEST(RunnerTest, AnEmptyLockFileSettingIsTheHostsLockFile) {
  // Creating mount and network namespaces and mounting a tmpfs need privileges, so the test is
  // skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs namespaces of its own";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making the whole mount tree private keeps the tmpfs on /run from propagating back to the
    // host. The new network namespace gives the default socket name "xtables" a fresh space, as
    // abstract names are per network namespace.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0) {
      // The child leaves through _exit with a distinct code, so it neither runs the parent's exit
      // handlers nor goes on with the remaining tests.
      _exit(10);
    }
    auto fe = Fake("iptables v1.6.1", "no version", {FakeOutput("")});
    Paths paths;
    paths.lock_file = "";
    auto r = New(*fe, Protocol::kIPv4, paths);
    if (!r->RestoreAll("x", FlushFlag::kNoFlush, RestoreCountersFlag::kNoRestoreCounters).ok()) _exit(11);
    if (fe->scripts_used() != 3u) _exit(12);  // the restore ran
    struct stat st {};
    // The tmpfs started out empty, so a lock file found there was created by the runner, and the
    // mask compares just its permission bits.
    if (::stat(kDefaultLockFile, &st) != 0 || (st.st_mode & 0777) != 0600) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace; 11: the restore failed; 12: it did not run; 13: no lock "
                                       "file at the host's path";
}

TEST(SaveTextTest, ChainLinesReadLineAndNotFound) {
  EXPECT_EQ(MakeChainLine("X"), ":X - [0:0]");
  const std::string save =
      "# Generated\n*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n*nat\n:X - [3:4]\n:PREROUTING ACCEPT [1:2]\n# c\n-A X -j Y\n"
      "COMMIT\n*mangle\n:Z - [0:0]\nCOMMIT\n";
  auto lines = GetChainLines("nat", save);
  // Only the two declarations between "*nat" and its COMMIT count; the comment, the rule line and
  // the chains of filter and mangle are left out.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines["X"], ":X - [3:4]");
  EXPECT_EQ(lines["PREROUTING"], ":PREROUTING ACCEPT [1:2]");
  EXPECT_TRUE(GetChainLines("raw", save).empty());

  const std::string text = "  -A X  \nmore";
  auto [l1, n1] = ReadLine(0, text);
  EXPECT_EQ(l1, "-A X");
  // The first line is eight characters with its blanks, its line feed is at index 8, and reading
  // goes on at 9. The second line has no line feed, so its next index is the text's size.
  EXPECT_EQ(n1, 9u);
  auto [l2, n2] = ReadLine(n1, text);
  EXPECT_EQ(l2, "more");
  EXPECT_EQ(n2, text.size());
  EXPECT_EQ(ReadLine(0, "x").first, "x");

  EXPECT_TRUE(IsNotFoundError(NotFoundError("error flushing chain \"X\"")));
  // By kind, never by text.
  EXPECT_FALSE(IsNotFoundError(base::UnknownError("iptables: No chain/target/match by that name.")));
  EXPECT_EQ(*ExtractVersion("iptables v1.6.1"), "1.6.1");
  EXPECT_EQ(ExtractVersion("nothing").status().message(), "no iptables version found in string: nothing");
}

// The shared opener says nothing of the ports it opens; the proxy's opener
// logs each in its own form. Port 0: the kernel's choice, on loopback.
TEST(LocalPortTest, OnlyTheProxysOpenerLogsTheOpenedPort) {
  const int verbosity = base::Verbosity();
  // The opener logs at verbosity 2; at 3 that line would be visible, so an empty capture really
  // means nothing was logged.
  base::SetVerbosity(3);
  for (const char* proto : {"tcp", "udp"}) {
    LocalPort lp{"nodePort for ns/a:p", "127.0.0.1", 0, proto};
    {
      base::testing::LogCapture log;
      auto plain = OpenLocalPort(lp);
      ASSERT_TRUE(plain.ok()) << plain.status().message();
      // The streamed message is evaluated only when the expectation fails, which is when there is
      // a first line to show.
      EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    }
    base::testing::LogCapture log;
    ListenPortOpener opener;
    auto held = opener.OpenLocalPort(lp);
    ASSERT_TRUE(held.ok()) << held.status().message();
    // The logged port is the requested 0, not the one the kernel picked, because the text is built
    // from the LocalPort itself.
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{fmt::format("Opened local port \"nodePort for ns/a:p\" (127.0.0.1:0/{})", proto)});
  }
  base::SetVerbosity(verbosity);
}

}  // namespace
}  // namespace unicorv::pkg::util::iptables
