#include "pkg/fieldpath/fieldpath.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::fieldpath {
namespace {

// Quote's escapes, but the delete byte as a code point (\u007f): a byte
// that never sits inside a multi-byte sequence, so the runs between them
// quote as they would whole.
std::string QuoteValue(std::string_view v) {
  std::string out = "\"";
  for (size_t start = 0;;) {
    const size_t del = v.find('\x7f', start);
    const std::string run = base::strings::Quote(v.substr(start, del == std::string_view::npos ? del : del - start));
    out.append(run, 1, run.size() - 2);
    if (del == std::string_view::npos) break;
    out += "\\u007f";
    start = del + 1;
  }
  return out + "\"";
}

}  // namespace

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + QuoteValue(v) + "\n";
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
