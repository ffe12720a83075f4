#include "pkg/registry/extensions/thirdpartyresourcedata/names.h"

#include <algorithm>

#include "machinery/api/meta/restmapper.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

base::Result<KindAndGroup> ExtractApiGroupAndKind(const ext::ThirdPartyResource& rsrc) {
  const std::string& name = rsrc.ObjectMeta.Name;
  const size_t dot = name.find('.');
  if (dot == std::string::npos || name.find('.', dot + 1) == std::string::npos) {
    return base::InvalidArgument("unexpectedly short resource name: " + name +
                                 ", expected at least <kind>.<domain>.<tld>");
  }
  // Each character after a dash (and the first) is raised by 32; the dash
  // itself is dropped. Anything that turns into other than letters and
  // digits ("--", a raised digit, a name in capitals) is no kind.
  std::string kind;
  bool raise = true;
  for (char c : std::string_view(name).substr(0, dot)) {
    if (raise) {
      kind += static_cast<char>(c - 32);
      raise = false;
    } else if (c == '-') {
      raise = true;
    } else {
      kind += c;
    }
  }
  const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!std::all_of(kind.begin(), kind.end(), alnum) || std::none_of(kind.begin(), kind.end(), letter)) {
    return base::InvalidArgument("invalid resource name: " + name +
                                 ": the kind part must start with a lower-case letter and hold letters, digits and "
                                 "single '-' between words");
  }
  return KindAndGroup{std::move(kind), name.substr(dot + 1)};
}

std::string PluralOf(const std::string& group, const std::string& version, const std::string& kind) {
  return machinery::api::meta::UnsafeGuessKindToResource({group, version, kind}).first.Resource;
}

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
