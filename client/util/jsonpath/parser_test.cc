/*
 * Checks the parser by comparing trees as text. Dump flattens a tree into one line, and a table
 * pairs templates with either that line or the exact error message. Further tests cover parsing
 * twice with one Parser, very long inputs, and the names and debugging text of nodes. Since leaves
 * are printed by Node::String(), a change to that format also changes the expected trees.
 */
#include "client/util/jsonpath/parser.h"

#include <gtest/gtest.h>

#include "client/util/jsonpath/errors.h"

namespace unicorv::client::util::jsonpath {
namespace {

// A tree in one line: lists in brackets, unions as U(...), filters as F(...).
std::string Dump(const Node& n) {
  // The kinds with children are handled here because String() does not show their content: a list
  // or union prints only its name, and a filter prints "NodeList" for each operand. Type() picks
  // the cast, so it has to match the real class of the node.
  switch (n.Type()) {
    case NodeType::NodeList: {
      std::string out = "[";
      const auto& l = static_cast<const ListNode&>(n);
      // The separator goes before each element except the first, so an empty list prints as "[]".
      for (size_t i = 0; i < l.Nodes.size(); ++i) out += (i ? ", " : "") + Dump(*l.Nodes[i]);
      return out + "]";
    }
    case NodeType::NodeUnion: {
      std::string out = "U(";
      const auto& u = static_cast<const UnionNode&>(n);
      for (size_t i = 0; i < u.Nodes.size(); ++i) out += (i ? ", " : "") + Dump(*u.Nodes[i]);
      return out + ")";
    }
    case NodeType::NodeFilter: {
      const auto& f = static_cast<const FilterNode&>(n);
      return "F(" + Dump(*f.Left) + " " + f.Operator + " " + Dump(*f.Right) + ")";
    }
    // Leaves, wildcards and recursive nodes have no children, so their own line is enough.
    default:
      return n.String();
  }
}

// Leaves out the brackets around the root, which keeps a template's list of actions apart from an
// action's list of nodes: "{.a}{.b}" gives "[NodeField: a], [NodeField: b]".
std::string DumpRoot(const ListNode& root) {
  std::string out;
  for (size_t i = 0; i < root.Nodes.size(); ++i) out += (i ? ", " : "") + Dump(*root.Nodes[i]);
  return out;
}

// A row sets either tree or error and leaves the other null. An empty tree is written "", not
// null, as for the empty template.
struct Case {
  // A C string ends at its first zero byte, so a template containing one cannot be written in this
  // table.
  const char* tmpl;
  const char* tree;   // set when the template parses
  const char* error;  // the message otherwise
};

// In the slices a pair such as {3 true} is a value and whether it is known. "{[2]}" ends at 3, one
// past its start, whereas "{[-1]}" has no known end. Messages are compared in full, so they also
// fix which check fires first: "{[?(@.a>1]}" fails on the missing parenthesis before either
// operand is parsed.
const Case kCases[] = {
    // Text and actions.
    {"hello {.a} world", "NodeText: hello , [NodeField: a], NodeText:  world", nullptr},
    {"", "", nullptr},
    {"{}", "[]", nullptr},
    {"{$.a}", "[NodeField: a]", nullptr},
    {"{@.a}", "[NodeField: a]", nullptr},
    {"{ .a}", "[NodeField: a]", nullptr},
    {"{.a}}", "[NodeField: a], NodeText: }", nullptr},
    {"{.a.b}{.c}", "[NodeField: a, NodeField: b], [NodeField: c]", nullptr},
    {"{\t.a}", nullptr, "unrecognized character in action: U+0009"},
    {"{.a", nullptr, "unclosed action"},
    {"{.a\n}", nullptr, "unclosed action"},
    {"{'a'}", nullptr, "unrecognized character in action: U+0027 '''"},
    {"{{}", nullptr, "unrecognized character in action: U+007B '{'"},
    {"{\xff}", nullptr, "unrecognized character in action: U+FFFD '\xef\xbf\xbd'"},
    {"{\xc2\xa0.a}", nullptr, "unrecognized character in action: U+00A0"},
    {"{\xe3\x80\x80.a}", nullptr, "unrecognized character in action: U+3000"},
    // Fields, wildcards, escapes.
    {"{.*}", "[NodeWildcard]", nullptr},
    {"{.\\*}", "[NodeField: *]", nullptr},
    {"{.a\\.b}", "[NodeField: a.b]", nullptr},
    {"{.a\\\\b}", "[NodeField: ab]", nullptr},
    {"{.}", "[NodeField: ]", nullptr},
    {"{.[0]}", "[NodeField: , NodeArray: [{0 true} {1 true} {0 false}]]", nullptr},
    {"{.héllo_1}", "[NodeField: héllo_1]", nullptr},
    {"{..name}", "[NodeRecursive, NodeField: name]", nullptr},
    {"{..[0]}", "[NodeRecursive, NodeArray: [{0 true} {1 true} {0 false}]]", nullptr},
    {"{..*}", nullptr, "unrecognized character in action: U+002A '*'"},
    // Numbers, booleans, identifiers.
    {"{5}", "[NodeInt: 5]", nullptr},
    {"{+5}", "[NodeInt: 5]", nullptr},
    {"{-5}", "[NodeInt: -5]", nullptr},
    {"{1.5}", "[NodeFloat: 1.500000]", nullptr},
    {"{5.}", "[NodeFloat: 5.000000]", nullptr},
    {"{99999999999999999999}", "[NodeFloat: 100000000000000000000.000000]", nullptr},
    {"{1.2.3}", nullptr, "cannot parse number 1.2.3"},
    {"{-}", nullptr, "cannot parse number -"},
    {"{\xd9\xa3}", nullptr, "cannot parse number \xd9\xa3"},  // ARABIC-INDIC DIGIT THREE
    {"{1e5}", "[NodeInt: 1, NodeIdentifier: e5]", nullptr},
    {"{true}", "[NodeBool: true]", nullptr},
    {"{false}", "[NodeBool: false]", nullptr},
    {"{True}", "[NodeIdentifier: True]", nullptr},
    {"{f(x)=y}", "[NodeIdentifier: f(x)=y]", nullptr},
    // Quoted text.
    {"{\"a\\tb\"}", "[NodeText: a\tb]", nullptr},
    {"{\"{\"}", "[NodeText: {]", nullptr},
    {"{\"\\x41\\101\\u00e9\\U0001F600\\\\\"}", "[NodeText: AA\xc3\xa9\xf0\x9f\x98\x80\\]", nullptr},
    {"{\"a\\\"}", nullptr, "unquote string \"a\\\" error invalid syntax"},
    {"{\"\\'\"}", nullptr, "unquote string \"\\'\" error invalid syntax"},
    {"{\"\\400\"}", nullptr, "unquote string \"\\400\" error invalid syntax"},
    {"{\"\\ud800\"}", nullptr, "unquote string \"\\ud800\" error invalid syntax"},
    {"{\"\\x4\"}", nullptr, "unquote string \"\\x4\" error invalid syntax"},
    {"{\"abc}", nullptr, "unterminated quoted string"},
    {"{\"ab\nc\"}", nullptr, "unterminated quoted string"},
    // Slices.
    {"{[2]}", "[NodeArray: [{2 true} {3 true} {0 false}]]", nullptr},
    {"{[-1]}", "[NodeArray: [{-1 true} {0 false} {0 false}]]", nullptr},
    {"{[-2]}", "[NodeArray: [{-2 true} {-1 true} {0 false}]]", nullptr},
    {"{[1:]}", "[NodeArray: [{1 true} {0 false} {0 false}]]", nullptr},
    {"{[:3]}", "[NodeArray: [{0 false} {3 true} {0 false}]]", nullptr},
    {"{[0:4:2]}", "[NodeArray: [{0 true} {4 true} {2 true}]]", nullptr},
    {"{[*]}", "[NodeArray: [{0 false} {0 false} {0 false}]]", nullptr},
    {"{[:]}", "[NodeArray: [{0 false} {0 false} {0 false}]]", nullptr},
    {"{[::]}", "[NodeArray: [{0 false} {0 false} {0 false}]]", nullptr},
    {"{[]}", "[NodeArray: [{0 false} {1 true} {0 false}]]", nullptr},
    {"{[9223372036854775807]}", "[NodeArray: [{9223372036854775807 true} {-9223372036854775808 true} {0 false}]]",
     nullptr},
    {"{[-]}", nullptr, "array index - is not a number"},
    {"{[1:-]}", nullptr, "array index - is not a number"},
    {"{[99999999999999999999]}", nullptr, "array index 99999999999999999999 is not a number"},
    {"{[a]}", nullptr, "invalid array index a"},
    {"{[ 1]}", nullptr, "invalid array index  1"},
    {"{[1:2:-3]}", nullptr, "invalid array index 1:2:-3"},
    {"{[0}", nullptr, "unterminated array"},
    {"{[0\n]}", nullptr, "unterminated array"},
    // Unions and quoted keys.
    {"{[0,2]}", "[U([NodeArray: [{0 true} {1 true} {0 false}]], [NodeArray: [{2 true} {3 true} {0 false}]])]",
     nullptr},
    {"{[ 0 , 2 ]}", "[U([NodeArray: [{0 true} {1 true} {0 false}]], [NodeArray: [{2 true} {3 true} {0 false}]])]",
     nullptr},
    {"{['a','b']}", "[U([NodeField: a], [NodeField: b])]", nullptr},
    {"{['a,b']}", nullptr, "invalid array index 'a"},
    {"{[0,x]}", nullptr, "invalid array index x"},
    {"{['a']}", "[NodeField: a]", nullptr},
    {"{['a.b']}", "[NodeField: a, NodeField: b]", nullptr},
    {"{['a\\.b']}", "[NodeField: a.b]", nullptr},
    {"{['']}", "[NodeField: ]", nullptr},
    // Filters.
    {"{[?(@.price<10)]}", "[F([NodeField: price] < [NodeInt: 10])]", nullptr},
    {"{[?(@.kind==\"a\")]}", "[F([NodeField: kind] == [NodeText: a])]", nullptr},
    {"{[?(@.a=<$.b)]}", "[F([NodeField: a] =< [NodeField: b])]", nullptr},
    {"{[?(@.isbn)]}", "[F([NodeField: isbn] exists [])]", nullptr},
    {"{[?()]}", "[F([] exists [])]", nullptr},
    {"{[?(@.a>1]}", nullptr, "unterminated filter"},
    {"{[?(@.a>1)x]}", nullptr, "unclosed array expect ]"},
    {"{[?(@.a==)]}", nullptr, "unrecognized character in action: U+003D '='"},
    {"{[?(@.a<\"x)]}", nullptr, "unterminated quoted string"},
    // Ranges.
    {"{range .items[*]}{.name}{end}",
     "[NodeIdentifier: range, NodeField: items, NodeArray: [{0 false} {0 false} {0 false}]], [NodeField: name], "
     "[NodeIdentifier: end]",
     nullptr},
};

TEST(ParserTest, Templates) {
  for (const Case& c : kCases) {
    // Adds the template to failure output, since all rows share the same assertions.
    SCOPED_TRACE(c.tmpl);
    auto p = Parse("test", c.tmpl);
    // The error pointer alone decides which outcome the row expects.
    if (c.error) {
      // A fatal check, because a successful result has no error to look at. It leaves the whole
      // test, so later rows do not run after such a failure.
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(base::Is(p.status(), kErrParse));
      // The exact text is part of the contract here; rewording a message in the parser means
      // changing its rows.
      EXPECT_EQ(p.status().message(), c.error);
    } else {
      ASSERT_TRUE(p.ok()) << p.status().ToString();
      // The outer dereference reaches the Parser held by the result, the inner one its root list.
      EXPECT_EQ(DumpRoot(*(*p)->Root), c.tree);
      EXPECT_EQ((*p)->Name, "test");
    }
  }
}

TEST(ParserTest, ReparseReplacesTheTree) {
  Parser p("x");
  ASSERT_TRUE(p.Parse("{.a}{.b}").ok());
  // The second call must start from a fresh Root and reset positions. If either were kept, the
  // nodes of .a and .b would still be there, or the scan would begin in the middle of the new
  // text.
  ASSERT_TRUE(p.Parse("{.c}").ok());
  EXPECT_EQ(DumpRoot(*p.Root), "[NodeField: c]");
}

// The scanner loops instead of recursing per token: a long template from a
// user must not exhaust the stack.
TEST(ParserTest, LongTemplatesParse) {
  std::string many;
  // Many short actions: 800,000 bytes that load the outer loop of Parser::Parse and give one list
  // per action under the root.
  for (int i = 0; i < 200000; ++i) many += "{.a}";
  auto p = Parse("long", many);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Root->Nodes.size(), 200000u);

  // The opposite shape: a single action with 200,000 fields, which loads the loop around
  // ParseInsideAction.
  std::string one_action = "{";
  for (int i = 0; i < 200000; ++i) one_action += ".a";
  one_action += "}";
  p = Parse("long", one_action);
  ASSERT_TRUE(p.ok());
  // The template starts with a brace, so the first root node is the action's list and the cast is
  // valid. The count shows that no field was lost or merged.
  EXPECT_EQ(static_cast<const ListNode&>(*(*p)->Root->Nodes[0]).Nodes.size(), 200000u);
}

TEST(NodeTest, TypeNames) {
  EXPECT_EQ(NodeTypeName(NodeType::NodeText), "NodeText");
  EXPECT_EQ(NodeTypeName(NodeType::NodeBool), "NodeBool");
  // 12 is one past NodeBool and -1 is below NodeText, so both ends of the range check are covered.
  // The enum has int as its fixed underlying type, so these casts are well defined.
  EXPECT_EQ(NodeTypeName(static_cast<NodeType>(12)), "");
  EXPECT_EQ(NodeTypeName(static_cast<NodeType>(-1)), "");
  // Both operands are empty lists, not null, because String() dereferences them. They print as
  // plain "NodeList", since a list has no text of its own.
  FilterNode f(std::make_unique<ListNode>(), std::make_unique<ListNode>(), "<");
  EXPECT_EQ(f.String(), "NodeFilter: NodeList < NodeList");
}

}  // namespace
}  // namespace unicorv::client::util::jsonpath
