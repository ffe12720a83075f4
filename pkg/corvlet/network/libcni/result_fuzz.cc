// Feeds arbitrary bytes as a plug-in's answer: the result reader, the
// address taken from a result of any version, and the error text of a
// failed run.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/corvlet/network/libcni/libcni.h"

using namespace unicorv::pkg::corvlet::network::cni;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto r = ParseResult(in); r.ok()) {
    // The reader turns each invalid UTF-8 byte into U+FFFD (three bytes).
    std::string ip = ResultIPv4(*r);
    if (ip.size() > 3 * in.size()) std::abort();
  }
  std::string text = PluginErrorText(in, "stderr", "exit status 1");
  if (text.empty()) std::abort();
  return 0;
}
