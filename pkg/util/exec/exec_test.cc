#include "pkg/util/exec/exec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/stop.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::exec {
namespace {

using machinery::util::clock::FakeClock;

// A process the test did not fork, through a pidfd (safe from reuse of its
// ID); one still running at the end is killed.
class Watched {
 public:
  explicit Watched(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watched() {
    if (fd_ < 0) return;
    if (!EndsWithin(std::chrono::milliseconds(0))) (void)::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
    ::close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  // `guard` only bounds a test that fails.
  bool EndsWithin(std::chrono::milliseconds guard) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(guard.count())) == 1;
  }

 private:
  int fd_;
};

TEST(ExecTest, CombinedOutputKeepsBothStreamsAndTheExitCode) {
  auto ex = New();
  auto cmd = ex->Command("sh", {"-c", "echo out; echo err >&2; exit 3"});
  CmdOutput o = cmd->CombinedOutput();
  EXPECT_EQ(o.bytes, "out\nerr\n");
  ASSERT_TRUE(o.err.exit);
  EXPECT_EQ(o.err.exit->ExitStatus(), 3);
  EXPECT_TRUE(o.err.exit->Exited());
  EXPECT_EQ(o.err.status.message(), "exit status 3");
}

TEST(ExecTest, OutputStdinAndDir) {
  auto ex = New();
  auto cat = ex->Command("cat", {});
  cat->SetStdin("fed in");
  CmdOutput o = cat->Output();
  EXPECT_TRUE(o.err.ok()) << o.err.status.message();
  EXPECT_EQ(o.bytes, "fed in");

  auto pwd = ex->Command("pwd", {});
  pwd->SetDir("/tmp");
  EXPECT_EQ(pwd->Output().bytes, "/tmp\n");

  std::string err_seen;
  auto quiet = ex->Command("sh", {"-c", "echo hidden >&2; echo shown"});
  quiet->SetStderr([&](std::string_view s) { err_seen.append(s); });
  EXPECT_EQ(quiet->Output().bytes, "shown\n");
  EXPECT_EQ(err_seen, "hidden\n");
}

TEST(ExecTest, SetEnvReplacesTheWholeEnvironment) {
  auto ex = New();
  auto cmd = ex->Command("sh", {"-c", "echo \"$A|$B|${HOME-unset}\""});
  cmd->SetEnv({"A=one", "B=x=y;z"});
  EXPECT_EQ(cmd->Output().bytes, "one|x=y;z|unset\n");
}

TEST(ExecTest, MissingProgram) {
  auto ex = New();
  CmdOutput o = ex->Command("no-such-program-here", {})->Output();
  EXPECT_TRUE(IsMissingExecutable(o.err.status));
  RunError r = ex->Command("no-such-program-here", {})->Run();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(IsMissingExecutable(r.status)) << "Run gives the platform's own error";
  EXPECT_NE(r.status.message().find("no-such-program-here"), std::string::npos);
  EXPECT_TRUE(IsMissingExecutable(ex->LookPath("no-such-program-here").status()));
  EXPECT_TRUE(ex->LookPath("sh").ok());
}

// A program that never starts is an error of its own, naming what failed,
// never an exit status of a child that ran.
TEST(ExecTest, ProgramsThatCannotStartAreErrorsNotExitStatuses) {
  base::testing::TempDir tmp("exec-test");
  std::string garbage = tmp.path() + "/not-a-program";
  std::ofstream(garbage) << "\x01\x02 no interpreter line";
  ASSERT_EQ(::chmod(garbage.c_str(), 0755), 0);
  struct Case {
    std::string program, dir, names;
  } cases[] = {
      {"true", tmp.path() + "/missing-dir", "chdir " + tmp.path() + "/missing-dir"},
      {garbage, "", "exec " + garbage},
  };
  auto ex = New();
  for (const auto& c : cases) {
    auto cmd = ex->Command(c.program, {});
    if (!c.dir.empty()) cmd->SetDir(c.dir);
    RunError r = cmd->Run();
    EXPECT_FALSE(r.ok()) << c.names;
    EXPECT_FALSE(r.exit) << c.names;
    EXPECT_NE(r.status.message().find(c.names), std::string::npos) << r.status.message();
  }
}

TEST(ExecTest, KilledBySignal) {
  auto ex = New();
  CmdOutput o = ex->Command("sh", {"-c", "kill -KILL $$"})->CombinedOutput();
  ASSERT_TRUE(o.err.exit);
  EXPECT_EQ(o.err.exit->ExitStatus(), -1);
  EXPECT_FALSE(o.err.exit->Exited());
  EXPECT_EQ(o.err.status.message(), "signal: killed");
}

TEST(ExecTest, StopKillsAProgramThatIgnoresTermAfterTheGracePeriod) {
  FakeClock clk;
  auto ex = New(clk);
  auto cmd = ex->Command("sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  base::Notification ready;
  cmd->SetStdout([&](std::string_view s) {
    if (s.find("ready") != std::string_view::npos) ready.Notify();
  });
  RunError result;
  std::thread runner([&] { result = cmd->Run(); });
  ready.Wait();
  cmd->Stop();
  clk.BlockUntilWaiters(1);
  clk.Step(std::chrono::seconds(10));
  runner.join();
  ASSERT_TRUE(result.exit);
  EXPECT_EQ(result.status.message(), "signal: killed");

  auto done = ex->Command("true", {});
  ASSERT_TRUE(done->Run().ok());
  done->Stop();  // nothing to stop
  EXPECT_EQ(clk.Waiters(), 0u);
}

// A stopped program's children end with it, and nothing that still holds
// its output keeps the run past the grace period.
TEST(ExecTest, StopEndsTheProgramsChildrenAndTheWaitForItsOutput) {
  struct Case {
    const char* label;
    // Prints the child's pid once the child is where the case wants it.
    const char* script;
    bool ends_on_term;  // else only the SIGKILL after the grace ends the run
    bool child_in_group;
    const char* result;
  } cases[] = {
      {"a child that ends on SIGTERM", "sleep 1000 & echo $!; wait", true, true, "signal: terminated"},
      {"a child that ignores SIGTERM", "trap '' TERM; sleep 1000 & echo $!; wait", false, true, "signal: killed"},
      {"a child that left the group", "trap '' TERM; setsid sh -c 'echo $$; exec sleep 1000' & wait", false, false,
       "signal: killed"},
  };
  // A failed case ends only itself.
  auto check = [](const Case& c) {
    FakeClock clk;
    auto ex = New(clk);
    auto cmd = ex->Command("sh", {"-c", c.script});
    std::string out;
    pid_t child = 0;
    base::Notification ready;
    cmd->SetStdout([&](std::string_view s) {
      out.append(s);
      if (!ready.HasBeenNotified() && out.find('\n') != std::string::npos) {
        child = std::stoi(out);
        ready.Notify();
      }
    });
    auto run = std::async(std::launch::async, [&] { return cmd->Run(); });
    std::optional<Watched> watched;  // goes first, so a failed case ends its run
    ASSERT_TRUE(ready.WaitFor(std::chrono::seconds(60))) << "the script never started its child";
    watched.emplace(child);
    ASSERT_TRUE(watched->valid());
    cmd->Stop();
    if (!c.ends_on_term) {
      clk.BlockUntilWaiters(1);
      clk.Step(std::chrono::seconds(10));
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the run outlived the stop";
    if (c.ends_on_term) EXPECT_EQ(clk.Waiters(), 1u) << "the SIGKILL was still due";
    EXPECT_EQ(run.get().status.message(), c.result);
    EXPECT_EQ(out, std::to_string(child) + "\n");
    if (c.child_in_group) {
      EXPECT_TRUE(watched->EndsWithin(std::chrono::seconds(60))) << "the child outlived the stop";
    } else {
      EXPECT_FALSE(watched->EndsWithin(std::chrono::milliseconds(0))) << "a process outside the group was signalled";
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    check(c);
  }
}

// Only Stop signals the group: a program that ends by itself leaves what it
// started on purpose running.
TEST(ExecTest, WhatAProgramLeavesRunningOutlivesARunThatEndsByItself) {
  base::testing::TempDir tmp("exec-test");
  const std::string fifo = tmp.path() + "/word", said = tmp.path() + "/said";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ex = New();
  // The child waits for a word that comes only after the run has ended.
  auto cmd = ex->Command("sh", {"-c", "(read word < \"$1\"; echo \"$word\" > \"$2\") >/dev/null 2>&1 & echo $!", "sh",
                                fifo, said});
  CmdOutput o = cmd->Output();
  ASSERT_TRUE(o.err.ok()) << o.err.status.message();
  Watched child(std::stoi(o.bytes));
  ASSERT_TRUE(child.valid()) << "the child is gone";
  // Read and write: never waits for the reader, and keeps the word for it.
  int w = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "alive\n", 6), 6);
  EXPECT_TRUE(child.EndsWithin(std::chrono::seconds(60)));
  ::close(w);
  std::ifstream f(said);
  std::stringstream got;
  got << f.rdbuf();
  EXPECT_EQ(got.str(), "alive\n") << "the child was ended with the run";
}

}  // namespace
}  // namespace unicorv::pkg::util::exec
