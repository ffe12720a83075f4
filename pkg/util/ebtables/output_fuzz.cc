// Feeds arbitrary bytes as ebtables output: the version reader and the
// rule listing match, which must find a rule whose words are a line of it.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "pkg/util/ebtables/ebtables.h"

using namespace unicorv::pkg::util::ebtables;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto v = ParseVersion(in); v.ok()) {
    if (v->empty() || v->size() > in.size() || std::count(v->begin(), v->end(), '.') != 2) std::abort();
  }
  (void)RuleListed(in, {"-p", "IPv4", "-j", "DROP"});
  // A listing holding the rule's own line always matches.
  std::string line = in.substr(0, in.find('\n'));
  if (line.find_first_of(" \t\r\v\f") == std::string::npos && !line.empty()) {
    if (!RuleListed(in + "\n  " + line + "  \n", {line})) std::abort();
  }
  return 0;
}
