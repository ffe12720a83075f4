/*
 * Checks the conntrack helpers against a scripted fake exec, so no real tool runs. One test feeds
 * single outputs and exit codes to the runner and looks at the resulting status. The other drives
 * the deletion loop and compares the recorded calls and the captured standard error with each
 * case's expectations.
 */
#include "pkg/proxy/util/conntrack.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::proxy::util {
namespace {

// The tool's "nothing matched" answer is told apart by kind, so callers
// never read its text; any other failure keeps its output in the message.
TEST(ConntrackTool, NothingToDeleteIsAKindAndOtherFailuresAreNot) {
  // The first two cases share exit code 1, so only the output text can separate "nothing to
  // delete" from a real failure.
  struct Case {
    std::string output;
    int exit_code;
    bool ok, nothing_to_delete;
  } cases[] = {
      {"conntrack v1.4.7 (conntrack-tools): 0 flow entries have been deleted.\n", 1, false, true},
      {"conntrack v1.4.7 (conntrack-tools): Operation failed: invalid parameters\n", 1, false, false},
      {"conntrack v1.4.7 (conntrack-tools): 3 flow entries have been deleted.\n", 0, true, false},
  };
  for (const auto& c : cases) {
    uexec::FakeExec ex({uexec::FakeOutput(c.output, c.exit_code)});
    base::Status st = ExecConntrackTool(ex, {"-D", "-p", "udp", "--dport", "53"});
    EXPECT_EQ(st.ok(), c.ok) << c.output;
    EXPECT_EQ(base::Is(st, kErrNoConnectionToDelete), c.nothing_to_delete) << st.ToString();
    // Twenty characters reach only into the tool's banner, "conntrack v1.4.7 (co", well before the
    // trailing newline, so the check does not depend on how quoting renders it.
    if (!st.ok()) EXPECT_NE(st.message().find(c.output.substr(0, 20)), std::string::npos) << st.ToString();
    // Stops the test here on a mismatch, because the next line indexes the first call.
    ASSERT_EQ(ex.calls().size(), 1u);
    EXPECT_EQ(ex.calls()[0].args, (std::vector<std::string>{"-D", "-p", "udp", "--dport", "53"}));
  }
}

// Every address is tried whatever happened to the one before; only real
// failures are logged, one line each.
TEST(ConntrackTool, DeleteServiceConnectionsTriesEveryAddress) {
  base::InitLogging();  // the lines read below go to standard error
  const std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  struct Case {
    const char* name;
    bool tool_missing;
    std::vector<uexec::FakeExec::Script> scripts;
    // Runs of the tool, not addresses tried: a failed path lookup returns before any command is
    // made, so three addresses give 0 calls.
    size_t calls;
    std::vector<std::string> logged;  // the failures' texts, in order
  } cases[] = {
      {"the tool is missing", true, {}, 0,
       {"error looking for path of conntrack", "error looking for path of conntrack",
        "error looking for path of conntrack"}},
      {"a failure, nothing to delete, a deletion",
       false,
       {uexec::FakeOutput("conntrack v1.4.7 (conntrack-tools): Operation failed: invalid parameters\n", 2),
        uexec::FakeOutput("conntrack v1.4.7 (conntrack-tools): 0 flow entries have been deleted.\n", 1),
        uexec::FakeOutput("conntrack v1.4.7 (conntrack-tools): 1 flow entries have been deleted.\n", 0)},
       3,
       {"Operation failed: invalid parameters"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uexec::FakeExec ex(c.scripts);
    if (c.tool_missing) {
      // Replaces the fake's path lookup with one that fails for any program name.
      ex.look_path = [](std::string_view) -> base::Result<std::string> {
        return base::NotFound("executable file not found in $PATH");
      };
    }
    ::testing::internal::CaptureStderr();
    DeleteServiceConnections(ex, ips);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(ex.calls().size(), c.calls);
    for (size_t i = 0; i < c.calls; ++i) {
      EXPECT_EQ(ex.calls()[i].args, (std::vector<std::string>{"-D", "--orig-dst", ips[i], "-p", "udp"}));
    }
    // `at` is where the next text search starts; `lines` counts the logged failures by their
    // common prefix.
    size_t at = 0, lines = 0;
    for (size_t p = log.find("conntrack returned error: "); p != std::string::npos;
         p = log.find("conntrack returned error: ", p + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.logged.size()) << log;
    // Each search resumes one past the previous match, which enforces the order and makes repeated
    // texts count separately: the missing-tool case needs three distinct occurrences, not one
    // found three times.
    for (const auto& text : c.logged) {
      at = log.find(text, at);
      ASSERT_NE(at, std::string::npos) << text << " in " << log;
      ++at;
    }
    // The second address's "nothing to delete" answer must leave no trace in the log.
    EXPECT_EQ(log.find("0 flow entries"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace unicorv::pkg::proxy::util
