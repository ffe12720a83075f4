// The ebtables runner: a stateless front for the host's "ebtables" program
// (the Ethernet bridge frame filter). It makes, flushes and deletes chains,
// adds a rule unless an identical one is listed, and reads the version.
//
// The program acts in the network namespace of the thread that runs it.
//
// Thread safety: no lock is taken and none is passed to ebtables; callers
// that may overlap serialise their calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::util::ebtables {

using Table = std::string;
using Chain = std::string;

enum class RulePosition { kPrepend, kAppend };  // "-I", "-A"

class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Status DeleteChain(const Table& table, const Chain& chain) = 0;
  // Whether the chain existed.
  virtual base::Result<bool> EnsureChain(const Table& table, const Chain& chain) = 0;
  // Whether the rule was listed already (the words compared as one line).
  virtual base::Result<bool> EnsureRule(RulePosition pos, const Table& table, const Chain& chain,
                                        const std::vector<std::string>& rule) = 0;
  virtual base::Status FlushChain(const Table& table, const Chain& chain) = 0;
  virtual base::Result<std::string> GetVersion() = 0;
};

// `program` is the ebtables program (a setting for tests); `exec` must
// outlive the runner.
std::unique_ptr<Interface> New(exec::Interface& exec, std::string program = "ebtables");

// The version in `ebtables --version` output: "ebtables v2.0.10-4 (...)"
// and "ebtables 1.8.9 (nf_tables)" both give their three numbers.
base::Result<std::string> ParseVersion(std::string_view output);

// Whether a line of `listing`, blanks around it dropped, is the rule's words
// joined by single blanks.
bool RuleListed(std::string_view listing, const std::vector<std::string>& rule);

}  // namespace unicorv::pkg::util::ebtables
