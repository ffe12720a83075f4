// A small XML reader for the cloud APIs that answer in XML: elements, their
// attributes, text and children (comments, processing instructions and
// declarations are skipped; the five predefined entities and numeric
// character references are decoded). Not a validating parser.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider {

struct XmlElement {
  std::string name;  // without a namespace prefix
  std::string text;  // the text directly inside, entities decoded
  std::vector<XmlElement> children;
  std::vector<std::pair<std::string, std::string>> attrs;  // names without a prefix, values decoded

  // The value of the attribute of that name, "" when absent.
  std::string Attr(std::string_view n) const;

  // The first child of that name, or null.
  const XmlElement* Child(std::string_view n) const;
  // The text of the first child of that name, "" when absent.
  std::string Text(std::string_view n) const;
  // The children of that name.
  std::vector<const XmlElement*> All(std::string_view n) const;
  // The "item" children of the first child named `n` (the EC2 list form).
  std::vector<const XmlElement*> Items(std::string_view n) const;
};

base::Result<XmlElement> ParseXml(std::string_view text);
// Escapes &, <, >, " and ' for text and attribute values.
std::string XmlEscape(std::string_view s);

}  // namespace unicorv::pkg::cloudprovider
