// The tree a template parses into. A tree is built once by the parser and
// afterwards only read; every node is owned by the list that holds it.
//
// Thread safety: a finished tree may be read from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::client::util::jsonpath {

enum class NodeType : int {
  NodeText = 0,
  NodeArray = 1,
  NodeList = 2,
  NodeField = 3,
  NodeIdentifier = 4,
  NodeFilter = 5,
  NodeInt = 6,
  NodeFloat = 7,
  NodeWildcard = 8,
  NodeRecursive = 9,
  NodeUnion = 10,
  NodeBool = 11,
};

// "NodeText" ... "NodeBool"; empty for a value outside the kinds.
std::string_view NodeTypeName(NodeType t);

class Node {
 public:
  explicit Node(NodeType t) : type_(t) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // One line for debugging, starting with the kind's name.
  virtual std::string String() const;
  NodeType Type() const { return type_; }

 private:
  NodeType type_;
};

struct ListNode : Node {
  ListNode() : Node(NodeType::NodeList) {}
  std::vector<std::unique_ptr<Node>> Nodes;
};

struct TextNode : Node {
  explicit TextNode(std::string text) : Node(NodeType::NodeText), Text(std::move(text)) {}
  std::string String() const override;
  std::string Text;
};

struct FieldNode : Node {
  explicit FieldNode(std::string value) : Node(NodeType::NodeField), Value(std::move(value)) {}
  std::string String() const override;
  std::string Value;
};

struct IdentifierNode : Node {
  explicit IdentifierNode(std::string name) : Node(NodeType::NodeIdentifier), Name(std::move(name)) {}
  std::string String() const override;
  std::string Name;
};

// A slice parameter; one that is not Known takes its default at evaluation.
struct ParamsEntry {
  int64_t Value = 0;
  bool Known = false;
  bool operator==(const ParamsEntry&) const = default;
};

// [start:end:third].
struct ArrayNode : Node {
  ArrayNode() : Node(NodeType::NodeArray) {}
  std::string String() const override;
  ParamsEntry Params[3];
};

struct FilterNode : Node {
  FilterNode(std::unique_ptr<ListNode> left, std::unique_ptr<ListNode> right, std::string op)
      : Node(NodeType::NodeFilter), Left(std::move(left)), Right(std::move(right)), Operator(std::move(op)) {}
  std::string String() const override;
  std::unique_ptr<ListNode> Left;
  std::unique_ptr<ListNode> Right;
  std::string Operator;  // as written; "exists" for a filter without a comparison
};

struct IntNode : Node {
  explicit IntNode(int64_t v) : Node(NodeType::NodeInt), Value(v) {}
  std::string String() const override;
  int64_t Value;
};

struct FloatNode : Node {
  explicit FloatNode(double v) : Node(NodeType::NodeFloat), Value(v) {}
  std::string String() const override;
  double Value;
};

struct WildcardNode : Node {
  WildcardNode() : Node(NodeType::NodeWildcard) {}
};

struct RecursiveNode : Node {
  RecursiveNode() : Node(NodeType::NodeRecursive) {}
};

// One list per alternative.
struct UnionNode : Node {
  UnionNode() : Node(NodeType::NodeUnion) {}
  std::vector<std::unique_ptr<ListNode>> Nodes;
};

struct BoolNode : Node {
  explicit BoolNode(bool v) : Node(NodeType::NodeBool), Value(v) {}
  std::string String() const override;
  bool Value;
};

}  // namespace unicorv::client::util::jsonpath
