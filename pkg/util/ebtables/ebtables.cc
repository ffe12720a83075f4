/*
 * Builds ebtables command lines, runs them through the exec interface and turns exit status and
 * output into results. Nothing is remembered between calls: the Ensure methods first list the
 * chain and change it only if the listing fails or lacks what is wanted. Two free functions read
 * the program's text, one to find a rule in a listing and one to extract the version.
 */
#include "pkg/util/ebtables/ebtables.h"

#include <fmt/format.h>

#include <regex>

#include "base/strings/text.h"

namespace unicorv::pkg::util::ebtables {
namespace {

using base::strings::TrimSpace;

// "-t" table, the operation or position option, the chain, then the rest.
std::vector<std::string> MakeFullArgs(const Table& table, const char* op, const Chain& chain,
                                      const std::vector<std::string>& rest = {}) {
  // For table nat, "-A", chain OUT and rest {"-j", "ACCEPT"} this gives: -t nat -A OUT -j ACCEPT.
  std::vector<std::string> args = {"-t", table, op, chain};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

class Runner final : public Interface {
 public:
  // Keeps a reference to the exec interface, which must outlive the Runner.
  Runner(exec::Interface& ex, std::string program) : exec_(ex), program_(std::move(program)) {}

  base::Status DeleteChain(const Table& table, const Chain& chain) override {
    auto out = Run(MakeFullArgs(table, "-X", chain));
    if (out.err.ok()) return base::OkStatus();
    return base::UnknownError(fmt::format("Failed to delete {} chain {}: {}, output: {}", table, chain,
                                          out.err.status.message(), out.bytes));
  }

  // True means the chain was there, false that it was created. Any failure to list counts as
  // absent; if the cause was something else, the error of "-N" is what the caller sees.
  base::Result<bool> EnsureChain(const Table& table, const Chain& chain) override {
    if (Run(MakeFullArgs(table, "-L", chain)).err.ok()) return true;
    auto out = Run(MakeFullArgs(table, "-N", chain));
    if (!out.err.ok()) {
      return base::UnknownError(
          fmt::format("Failed to ensure {} chain: {}, output: {}", chain, out.err.status.message(), out.bytes));
    }
    return false;
  }

  base::Result<bool> EnsureRule(RulePosition pos, const Table& table, const Chain& chain,
                                const std::vector<std::string>& rule) override {
    // --Lmac2 prints MAC addresses with leading zeroes, 0a and not a, so rules must spell them
    // that way to be recognised.
    auto listed = Run(MakeFullArgs(table, "-L", chain, {"--Lmac2"}));
    // A rule found anywhere in the chain is enough; it is not moved to suit pos. If the listing
    // fails, adding is still tried.
    if (listed.err.ok() && RuleListed(listed.bytes, rule)) return true;
    auto out = Run(MakeFullArgs(table, pos == RulePosition::kPrepend ? "-I" : "-A", chain, rule));
    if (!out.err.ok()) {
      return base::UnknownError(fmt::format("Failed to ensure rule: {}, output: {}", out.err.status.message(), out.bytes));
    }
    return false;
  }

  base::Status FlushChain(const Table& table, const Chain& chain) override {
    auto out = Run(MakeFullArgs(table, "-F", chain));
    if (out.err.ok()) return base::OkStatus();
    return base::UnknownError(fmt::format("Failed to flush {} chain {}: {}, output: {}", table, chain,
                                          out.err.status.message(), out.bytes));
  }

  base::Result<std::string> GetVersion() override {
    auto out = Run({"--version"});
    if (!out.err.ok()) return out.err.status;
    return ParseVersion(out.bytes);
  }

 private:
  exec::CmdOutput Run(std::vector<std::string> args) { return exec_.Command(program_, std::move(args))->CombinedOutput(); }

  exec::Interface& exec_;
  const std::string program_;
};

}  // namespace

std::unique_ptr<Interface> New(exec::Interface& exec, std::string program) {
  return std::make_unique<Runner>(exec, std::move(program));
}

// Compares whole lines, trimmed at both ends, so word order and spelling must be those ebtables
// prints. "-j ACCEPT" does not match the line "-p IPv4 -j ACCEPT". An empty rule matches a blank
// line or an empty listing.
bool RuleListed(std::string_view listing, const std::vector<std::string>& rule) {
  // Joined by single blanks, an empty word included, as the command line had it.
  std::string want;
  for (size_t i = 0; i < rule.size(); ++i) want += (i ? " " : "") + rule[i];
  size_t i = 0;
  // The bound includes the size, so text after the last newline, even if empty, is checked as a
  // line before the loop breaks.
  while (i <= listing.size()) {
    size_t nl = listing.find('\n', i);
    std::string_view line = listing.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (TrimSpace(line) == want) return true;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return false;
}

base::Result<std::string> ParseVersion(std::string_view output) {
  // Older releases print "v2.0.10-4"; the nf_tables one prints "1.8.9"
  // without the "v".
  static const std::regex kVersion(R"((?:^|[^0-9.])v?([0-9]+\.[0-9]+\.[0-9]+))");
  std::match_results<std::string_view::const_iterator> m;
  // Group 1 leaves out the "v" and any suffix: "v2.0.10-4" gives "2.0.10". Three numbers are
  // required, so "1.8" alone is an error. The match points into output, and str() copies it out.
  if (std::regex_search(output.begin(), output.end(), m, kVersion)) return m[1].str();
  return base::UnknownError(fmt::format("no ebtables version found in string: {}", output));
}

}  // namespace unicorv::pkg::util::ebtables
