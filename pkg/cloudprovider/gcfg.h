// The INI-style configuration files the providers read: sections
// "[name]" or "[name \"sub\"]" (a section name may hold "_"), variables
// "name = value" (repeated for a list), comments after ";" or "#", values
// optionally in double quotes with \" \\ \n \t escapes, a bare name
// meaning true. Section and variable names compare without regard to case.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider {

struct GcfgVar {
  std::string section;  // lower case
  std::string name;     // lower case
  std::string value;
  bool bare = false;    // written without "=": a true boolean
  int line = 0;
  std::string subsection;  // the section header's quoted second word, as written
};

// A section header, also one that no variable follows.
struct GcfgSection {
  std::string name;  // lower case
  std::string subsection;
  int line = 0;
};

// Every variable in file order; a syntax error names its line.
base::Result<std::vector<GcfgVar>> ParseGcfg(std::string_view text);
// Every section header in file order, so that a reader with a fixed set of
// sections can refuse one it does not know even when it holds no variable.
base::Result<std::vector<GcfgSection>> GcfgSections(std::string_view text);
// Refuses a section header that is not among `allowed` (lower case), even
// one that no variable follows, and any subsection: a file of fixed
// sections holds neither, and what it does not read must not pass unseen.
base::Status CheckGcfgSections(std::string_view text, std::initializer_list<std::string_view> allowed);
// The section headers CheckGcfgSections would refuse, in file order, for a
// reader that warns about what its record lacks and skips it instead: a
// subsection of a known section is such a section, and its variables must
// not be taken for the known section's.
base::Result<std::vector<GcfgSection>> UnknownGcfgSections(std::string_view text,
                                                           std::initializer_list<std::string_view> allowed);
// The header's names quoted, as a log line shows them: "global" or "global" "x".
std::string QuotedGcfgSection(const GcfgSection& s);
// "true", "yes", "on", "1" / "false", "no", "off", "0", any case; a bare
// variable is true.
base::Result<bool> GcfgBool(const GcfgVar& v);

}  // namespace unicorv::pkg::cloudprovider
