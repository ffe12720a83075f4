/*
 * Builds the debugging text of nodes, with the kind's name from NodeTypeName in front. Kinds
 * without their own String(), such as lists and wildcards, fall back to Node::String() and print
 * the bare name.
 */
#include "client/util/jsonpath/node.h"

#include <fmt/format.h>

namespace unicorv::client::util::jsonpath {

std::string_view NodeTypeName(NodeType t) {
  // Indexed by the numeric value of NodeType, so the order here must match the enum.
  static constexpr std::string_view kNames[] = {
      "NodeText",  "NodeArray", "NodeList",  "NodeField",     "NodeIdentifier", "NodeFilter",
      "NodeInt",   "NodeFloat", "NodeWildcard", "NodeRecursive", "NodeUnion",      "NodeBool",
  };
  auto i = static_cast<int>(t);
  // The signed index lets a value such as -1 fail here, not wrap to a large one.
  if (i < 0 || i >= static_cast<int>(std::size(kNames))) return {};
  return kNames[i];
}

std::string Node::String() const { return std::string(NodeTypeName(type_)); }

std::string TextNode::String() const { return fmt::format("{}: {}", NodeTypeName(Type()), Text); }
std::string FieldNode::String() const { return fmt::format("{}: {}", NodeTypeName(Type()), Value); }
std::string IdentifierNode::String() const { return fmt::format("{}: {}", NodeTypeName(Type()), Name); }

std::string ArrayNode::String() const {
  // Doubled braces print as literal ones, so index 2 shows as "[{2 true} {3 true} {0 false}]".
  return fmt::format("{}: [{{{} {}}} {{{} {}}} {{{} {}}}]", NodeTypeName(Type()), Params[0].Value, Params[0].Known,
                     Params[1].Value, Params[1].Known, Params[2].Value, Params[2].Known);
}

std::string FilterNode::String() const {
  // Both operands are dereferenced, so neither may be null.
  return fmt::format("{}: {} {} {}", NodeTypeName(Type()), Left->String(), Operator, Right->String());
}

std::string IntNode::String() const { return fmt::format("{}: {}", NodeTypeName(Type()), Value); }
std::string FloatNode::String() const { return fmt::format("{}: {:f}", NodeTypeName(Type()), Value); }
std::string BoolNode::String() const { return fmt::format("{}: {}", NodeTypeName(Type()), Value); }

}  // namespace unicorv::client::util::jsonpath
