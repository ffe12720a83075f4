// Feeds arbitrary bytes to the configuration readers, as a single
// configuration and as a list, and builds a plug-in's standard input from
// whatever they accept.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/corvlet/network/libcni/libcni.h"

using namespace unicorv::pkg::corvlet::network::cni;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  RuntimeConf rt{"id", "/proc/1/ns/net", "eth0", {{"IgnoreUnknown", "1"}}, {{"portMappings", Value("x")}}};
  if (auto c = ConfFromBytes(in); c.ok()) {
    if (c->Type.empty() || c->Type.find('/') != std::string::npos) std::abort();
    if (auto l = ConfListFromConf(*c); l.ok()) (void)PluginStdin(*l, l->Plugins[0], nullptr, rt);
  }
  if (auto l = ConfListFromBytes(in); l.ok()) {
    for (const auto& p : l->Plugins) {
      Value prev;
      Value v = PluginStdin(*l, p, &prev, rt);
      if (!v.is_map() || !v.Find("name")) std::abort();
    }
  }
  (void)ResultIPv4(Value());
  return 0;
}
