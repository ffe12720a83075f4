// Feeds one input to every text parser of the network utilities.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "machinery/util/net/interface.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/port_range.h"
#include "machinery/util/net/redirect.h"
#include "machinery/util/net/url.h"

using namespace unicorv::machinery::util::net;

// The bytes go to the parsers as they are, NUL and non-ASCII included. Refusing the input is a
// normal outcome; a crash or a trap is a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto pr = ParsePortRange(text);
  // Size > 0 is needed because an empty range has no port to contain.
  if (pr.ok() && pr->Size > 0 && !pr->Contains(pr->Base)) __builtin_trap();
  auto cidr = ParseCIDR(text);
  if (cidr.ok() && !cidr->net.Contains(cidr->ip)) __builtin_trap();
  (void)ParseIP(text);
  (void)SplitHostPort(text);
  std::istringstream in(text);
  (void)GetRoutes(&in);
  if (auto u = ParseUrl(text); u.ok()) {
    static const Url base = *ParseUrl("http://a/b/c/d;p?q");
    (void)ResolveReference(base, *u).String();
    (void)u->Hostname();
  }
  (void)ParseResponseHead(text);
  return 0;
}
