// Arbitrary bytes as a template: the parse either fails with a message or
// yields a tree whose every node can describe itself; a tree is then run
// over a small fixed document.
#include <cstdint>
#include <string>

#include "client/util/jsonpath/jsonpath.h"
#include "client/util/jsonpath/values.h"

using namespace unicorv::client::util::jsonpath;

namespace {

void Describe(const Node& n) {
  (void)n.String();
  switch (n.Type()) {
    case NodeType::NodeList:
      for (const auto& c : static_cast<const ListNode&>(n).Nodes) Describe(*c);
      break;
    case NodeType::NodeUnion:
      for (const auto& c : static_cast<const UnionNode&>(n).Nodes) Describe(*c);
      break;
    case NodeType::NodeFilter:
      Describe(*static_cast<const FilterNode&>(n).Left);
      Describe(*static_cast<const FilterNode&>(n).Right);
      break;
    default:
      break;
  }
}

// No recursive descent over the document: repeated ".." multiplies the
// values by the document's size at every step, which is cost, not a fault.
bool HasRecursion(const std::string& t) { return t.find("..") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string tmpl(reinterpret_cast<const char*>(data), size);
  auto p = Parse("fuzz", tmpl);
  if (!p.ok()) return 0;
  Describe(*(*p)->Root);
  if (HasRecursion(tmpl) || size > 512) return 0;
  static const auto* doc = new unicorv::machinery::reflect::Value(
      *DecodeJSON(R"({"a":"x","n":3,"l":[1,2,{"b":null}],"m":{"k":[true,"s"]}})"));
  JSONPath j("fuzz");
  if (!j.Parse(tmpl).ok()) return 0;
  std::string out;
  (void)j.Execute(&out, *doc);
  (void)j.AllowMissingKeys(true).Execute(&out, *doc);
  return 0;
}
