#include "pkg/util/exec/exec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "base/stop.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::exec {
namespace {

using machinery::util::clock::FakeClock;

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

}  // namespace
}  // namespace unicorv::pkg::util::exec
