// The template parser: literal text with actions in braces, such as
// "{.credential.access_token}" or "{range .items[*]}{.name} {end}", into a
// tree of nodes (node.h). A hand-written scanner with one character of
// look-ahead; a parse yields the whole tree or fails with the first error
// (kErrParse, the message says what), with no error recovery.
//
// Templates come from users: the scanner runs in a loop, not by recursion
// per token, so a long template cannot exhaust the stack; sub-parses of
// bracket bodies and filter operands nest at most a few levels.
//
// Thread safety: one parse per Parser; the finished tree may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/util/jsonpath/node.h"

namespace unicorv::client::util::jsonpath {

class Parser {
 public:
  explicit Parser(std::string name) : Name(std::move(name)), Root(std::make_unique<ListNode>()) {}

  // Parses `text` into a new Root.
  base::Status Parse(std::string_view text);

  std::string Name;  // chosen by the caller; no message shows it
  std::unique_ptr<ListNode> Root;

 private:
  static constexpr uint32_t kEof = 0xFFFFFFFF;

  uint32_t Next();
  void Backup() { pos_ -= width_; }
  uint32_t Peek() {
    uint32_t r = Next();
    Backup();
    return r;
  }
  std::string Consume();
  bool HasPrefix(std::string_view p) const { return std::string_view(input_).substr(pos_).starts_with(p); }

  // One token inside an action, appended to `cur`; sets *closed when the
  // token was the closing brace.
  base::Status ParseInsideAction(ListNode* cur, bool* closed);
  void ParseIdentifier(ListNode* cur);
  void ParseField(ListNode* cur);
  void ParseRecursive(ListNode* cur);
  base::Status ParseNumber(ListNode* cur);
  base::Status ParseQuote(ListNode* cur);
  base::Status ParseArray(ListNode* cur);
  base::Status ParseFilter(ListNode* cur);
  bool Advance();

  std::string input_;
  size_t pos_ = 0;
  size_t start_ = 0;
  size_t width_ = 0;
};

// A new parser named `name` holding the tree of `text`, or the first error.
base::Result<std::unique_ptr<Parser>> Parse(std::string name, std::string_view text);

// Quoted-text rules of templates: `raw` with its double quotes, the escapes
// \a \b \f \n \r \t \v \\, \ooo, \xhh, \uhhhh and \Uhhhhhhhh; false for
// anything else (a lone backslash, \', an escape out of range).
bool UnquoteTemplateText(std::string_view raw, std::string* out);

}  // namespace unicorv::client::util::jsonpath
