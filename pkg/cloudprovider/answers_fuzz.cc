// Reads arbitrary bytes as a cloud's answer, the way the providers read
// them: as XML (the query APIs) and as JSON (the REST APIs). Neither may
// fail hard on any input, and text escaped for XML reads back as itself.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/xml.h"

using namespace unicorv::pkg::cloudprovider;

namespace {

size_t Count(const XmlElement& e) {
  size_t n = 1;
  for (const auto& c : e.children) n += Count(c);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto doc = ParseXml(in); doc.ok()) {
    if (Count(*doc) > size + 1) std::abort();
    (void)doc->Items("instancesSet");
  }
  // Text escaped into an element reads back unchanged (white space at its
  // ends aside, which the reader may trim).
  const bool padded = !in.empty() && (std::isspace(static_cast<unsigned char>(in.front())) ||
                                      std::isspace(static_cast<unsigned char>(in.back())));
  if (!padded && in.find('\0') == std::string_view::npos) {
    auto back = ParseXml("<a>" + XmlEscape(in) + "</a>");
    if (back.ok() && back->text != in) std::abort();
  }
  // So does text escaped into an attribute, white space included.
  if (in.find('\0') == std::string_view::npos) {
    auto attr = ParseXml("<a x=\"" + XmlEscape(in) + "\"/>");
    if (attr.ok() && attr->Attr("x") != in) std::abort();
  }
  auto json = ParseJson(in);
  if (json.IsObject()) (void)JsonStr(json, "name");
  const std::string quoted = JsonQuote(in);
  if (!ParseJson("[" + quoted + "]").IsArray()) std::abort();
  return 0;
}
