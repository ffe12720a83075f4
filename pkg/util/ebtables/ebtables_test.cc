/*
 * Tests the runner against a FakeExec holding one scripted output per expected command, in order,
 * so no host program runs. Each block builds its own FakeExec, calls the runner, then checks the
 * result and, where the command line matters, the arguments recorded in calls(). ParseVersion and
 * RuleListed take plain strings and are tested directly, without an executor.
 */
#include "pkg/util/ebtables/ebtables.h"

#include <gtest/gtest.h>

#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::util::ebtables {
namespace {

using exec::FakeExec;
using exec::FakeOutput;

TEST(EbtablesVersionTest, BothReleaseForms) {
  // The leading v and the release suffix are both optional and dropped: v2.0.10-4 gives 2.0.10.
  struct Case {
    std::string output, want;
  } cases[] = {
      {"ebtables v2.0.10-4 (December 2011)\n", "2.0.10"},
      {"ebtables 1.8.9 (nf_tables)\n", "1.8.9"},
      {"ebtables 1.8.9 (legacy)\n", "1.8.9"},
      {"ebtables v1.8.7 (nf_tables)", "1.8.7"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.output);
    ASSERT_TRUE(v.ok()) << c.output;
    EXPECT_EQ(*v, c.want) << c.output;
  }
  // Two numbers are not enough, with or without the program's name before them, and the error must
  // repeat the whole input.
  for (std::string bad : {"ebtables v2.0", "no version here", "1.8"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.status().message(), "no ebtables version found in string: " + bad);
  }
}

TEST(EbtablesRunnerTest, ChainsAndRules) {
  const std::vector<std::string> rule = {"-p", "IPv4", "-s", "0a:58:0a:f4:01:01", "-o", "veth+", "-j", "DROP"};
  // The last line is the rule's eight words joined by single blanks, with two more blanks at each
  // end that the match has to drop.
  const std::string listing = "Bridge table: filter\n\nBridge chain: CORV-DEDUP, entries: 1, policy: ACCEPT\n"
                              "  -p IPv4 -s 0a:58:0a:f4:01:01 -o veth+ -j DROP  \n";
  {
    FakeExec ex({FakeOutput("Bridge chain: CORV-DEDUP")});
    auto r = New(ex);
    // A listing that succeeds is proof enough that the chain exists, so no -N follows.
    EXPECT_TRUE(r->EnsureChain("filter", "CORV-DEDUP").value());
    EXPECT_EQ(ex.calls().size(), 1u);
    EXPECT_EQ(ex.calls()[0].args, (std::vector<std::string>{"-t", "filter", "-L", "CORV-DEDUP"}));
  }
  {
    // The failed -L is not reported as an error; it leads to -N, and false tells the caller that
    // the chain was just made.
    FakeExec ex({FakeOutput("Chain 'X' doesn't exist.", 255), FakeOutput("")});
    EXPECT_FALSE(New(ex)->EnsureChain("filter", "X").value());
    ASSERT_EQ(ex.calls().size(), 2u);
    EXPECT_EQ(ex.calls()[1].args, (std::vector<std::string>{"-t", "filter", "-N", "X"}));
  }
  {
    // Neither listed nor made: the making command's failure is returned.
    FakeExec ex({FakeOutput("no chain", 255), FakeOutput("Permission denied (you must be root)", 1)});
    auto r = New(ex)->EnsureChain("filter", "X");
    EXPECT_EQ(r.status().message(),
              "Failed to ensure X chain: exit status 1, output: Permission denied (you must be root)");
  }
  {
    // A missing program: the executor's error as it is, no version parsing.
    FakeExec ex({[](const exec::FakeCall&) {
      return exec::CmdOutput{.err = exec::RunError::Of(exec::ErrMissingExecutable())};
    }});
    auto v = New(ex)->GetVersion();
    EXPECT_TRUE(base::Is(v.status(), exec::kErrMissingExecutable)) << v.status().message();
    EXPECT_EQ(ex.calls()[0].args, (std::vector<std::string>{"--version"}));
  }
  {
    // Listed with blanks around: found, nothing added.
    FakeExec ex({FakeOutput(listing)});
    EXPECT_TRUE(New(ex)->EnsureRule(RulePosition::kAppend, "filter", "CORV-DEDUP", rule).value());
    // Without --Lmac2, ebtables omits leading zeroes in MAC addresses (0a:58:0a:f4:01:01 is shown
    // as a:58:a:f4:1:1), and the text comparison would miss the rule.
    EXPECT_EQ(ex.calls()[0].args, (std::vector<std::string>{"-t", "filter", "-L", "CORV-DEDUP", "--Lmac2"}));
  }
  {
    // Listed in another order: added again, at the head.
    FakeExec ex({FakeOutput(listing), FakeOutput("")});
    // The match is on text, not meaning, so a caller that changes the word order of a rule gets a
    // second copy of it.
    std::vector<std::string> reordered = {"-s", "0a:58:0a:f4:01:01", "-p", "IPv4", "-o", "veth+", "-j", "DROP"};
    EXPECT_FALSE(New(ex)->EnsureRule(RulePosition::kPrepend, "filter", "CORV-DEDUP", reordered).value());
    ASSERT_EQ(ex.calls().size(), 2u);
    std::vector<std::string> want = {"-t", "filter", "-I", "CORV-DEDUP"};
    want.insert(want.end(), reordered.begin(), reordered.end());
    EXPECT_EQ(ex.calls()[1].args, want);
  }
  {
    // A failed listing does not end EnsureRule: it still tries to add the rule, and the error
    // carries the second output, not "no chain".
    FakeExec ex({FakeOutput("no chain", 255), FakeOutput("Chain 'NOPE' doesn't exist.", 255)});
    auto r = New(ex)->EnsureRule(RulePosition::kAppend, "filter", "NOPE", rule);
    EXPECT_EQ(r.status().message(), "Failed to ensure rule: exit status 255, output: Chain 'NOPE' doesn't exist.");
  }
  {
    // The flush takes the first output and the delete the second.
    FakeExec ex({FakeOutput("busy", 4), FakeOutput("busy", 4)});
    auto r = New(ex);
    EXPECT_EQ(r->FlushChain("filter", "C").message(), "Failed to flush filter chain C: exit status 4, output: busy");
    EXPECT_EQ(r->DeleteChain("filter", "C").message(), "Failed to delete filter chain C: exit status 4, output: busy");
  }
}

TEST(EbtablesRuleListedTest, WholeLineOfTheJoinedWords) {
  struct Case {
    std::string listing;
    std::vector<std::string> rule;
    bool found;
  };
  // Only the ends of a line are trimmed. The words -j, empty and DROP join with two blanks between
  // -j and DROP, so they match a line spaced that way. A rule that is just the start of a longer
  // line is not found.
  const Case cases[] = {
      {"Bridge chain: X\n  -j DROP \n", {"-j", "DROP"}, true},
      {"-j DROP -o veth+\n", {"-j", "DROP"}, false},
      // An empty leading word still takes its blank: " -j DROP" is not "-j DROP".
      {"-j DROP\n", {"", "-j", "DROP"}, false},
      {"-j  DROP\n", {"-j", "", "DROP"}, true},
      {"last line, no newline\n-j DROP", {"-j", "DROP"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(RuleListed(c.listing, c.rule), c.found) << c.listing;
}

}  // namespace
}  // namespace unicorv::pkg::util::ebtables
