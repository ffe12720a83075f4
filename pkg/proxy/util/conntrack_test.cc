#include "pkg/proxy/util/conntrack.h"

#include <gtest/gtest.h>

#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::proxy::util {
namespace {

// The tool's "nothing matched" answer is told apart by kind, so callers
// never read its text; any other failure keeps its output in the message.
TEST(ConntrackTool, NothingToDeleteIsAKindAndOtherFailuresAreNot) {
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
    if (!st.ok()) EXPECT_NE(st.message().find(c.output.substr(0, 20)), std::string::npos) << st.ToString();
    ASSERT_EQ(ex.calls().size(), 1u);
    EXPECT_EQ(ex.calls()[0].args, (std::vector<std::string>{"-D", "-p", "udp", "--dport", "53"}));
  }
}

}  // namespace
}  // namespace unicorv::pkg::proxy::util
