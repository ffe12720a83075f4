#include "pkg/fieldpath/fieldpath.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::fieldpath {
std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + base::strings::Quote(v) + "\n";
  if (!out.empty()) out.pop_back();
  return out;
}

base::Result<std::string> ExtractFieldPathAsString(const machinery::apis::meta::v1::ObjectMeta* meta,
                                                   std::string_view field_path) {
  if (!meta) return std::string();
  if (field_path == "metadata.annotations") return FormatMap(meta->Annotations);
  if (field_path == "metadata.labels") return FormatMap(meta->Labels);
  if (field_path == "metadata.name") return meta->Name;
  if (field_path == "metadata.namespace") return meta->Namespace;
  return base::InvalidArgument(fmt::format("unsupported fieldPath: {}", field_path));
}

}  // namespace unicorv::pkg::fieldpath
