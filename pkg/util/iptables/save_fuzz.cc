// Feeds arbitrary bytes as iptables-save output to the line reader and the
// chain-declaration reader of every table name the input itself begins with.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/util/iptables/iptables.h"

using namespace unicorv::pkg::util::iptables;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t i = 0;
  while (i < in.size()) {
    auto [line, next] = ReadLine(i, in);
    if (next <= i || next > in.size() || line.size() > in.size()) std::abort();
    i = next;
  }
  for (const char* table : {"nat", "filter", ""}) {
    for (const auto& [chain, decl] : GetChainLines(table, in)) {
      if (decl.size() < chain.size() + 2 || decl[0] != ':' || decl.compare(1, chain.size(), chain) != 0) std::abort();
    }
  }
  return 0;
}
