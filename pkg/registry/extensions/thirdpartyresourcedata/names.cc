#include "pkg/registry/extensions/thirdpartyresourcedata/names.h"

#include "machinery/api/meta/restmapper.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

base::Result<KindAndGroup> ExtractApiGroupAndKind(const ext::ThirdPartyResource& rsrc) {
  const std::string& name = rsrc.ObjectMeta.Name;
  const size_t dot = name.find('.');
  if (dot == std::string::npos || name.find('.', dot + 1) == std::string::npos) {
    return base::InvalidArgument("unexpectedly short resource name: " + name +
                                 ", expected at least <kind>.<domain>.<tld>");
  }
  std::string kind;
  bool raise = true;
  for (char c : std::string_view(name).substr(0, dot)) {
    if (c == '-' && !raise) {
      raise = true;
      continue;
    }
    if (c < 'a' || c > 'z') {
      return base::InvalidArgument("invalid resource name: " + name +
                                   ": the kind part must be lower-case letters with single '-' between words");
    }
    kind += raise ? static_cast<char>(c - 'a' + 'A') : c;
    raise = false;
  }
  if (raise) {
    return base::InvalidArgument("invalid resource name: " + name +
                                 ": the kind part must be lower-case letters with single '-' between words");
  }
  return KindAndGroup{std::move(kind), name.substr(dot + 1)};
}

std::string PluralOf(const std::string& group, const std::string& version, const std::string& kind) {
  return machinery::api::meta::UnsafeGuessKindToResource({group, version, kind}).first.Resource;
}

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
