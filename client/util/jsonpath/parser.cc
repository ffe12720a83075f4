/*
 * Turns template text into a node tree in one forward scan over the parser's own copy of the
 * input. The pending token is the bytes from start_ to pos_: Next moves pos_ on, Backup takes back
 * the last Next only, and Consume cuts the token out. Parser::Parse switches between literal text
 * and actions, and calls ParseInsideAction until an action's closing brace. Union alternatives,
 * quoted keys and filter operands are wrapped in braces, parsed as templates of their own through
 * ParseAction, and moved into the outer tree.
 */
#include "client/util/jsonpath/parser.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/strings/text.h"
#include "base/strings/utf8.h"
#include "client/util/jsonpath/errors.h"
#include "client/util/jsonpath/unicode_class.h"

namespace unicorv::client::util::jsonpath {
namespace {

base::Status ParseError(std::string message) { return base::Status(kErrParse, std::move(message)); }

// The end marker must count as a terminator: the word loops run until they meet one and would not
// stop at the end of the input otherwise. Characters such as '(' and '=' are not in the set, so
// "{f(x)=y}" holds a single identifier.
bool IsTerminator(uint32_t r) {
  switch (r) {
    case 0xFFFFFFFF:
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '.':
    case ',':
    case '[':
    case ']':
    case '$':
    case '@':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Decides only how a word may start; the rest of it runs up to a terminator, whatever the
// characters are.
bool IsAlphaNumeric(uint32_t r) { return r == '_' || IsLetter(r) || IsDecimalDigit(r); }

// U+0041 'A'; U+0009 for a character that does not print. Of the blanks
// only the ASCII space prints: a no-break or ideographic space shown in
// quotes would read as an ordinary one.
std::string FormatRune(uint32_t r) {
  std::string out = fmt::format("U+{:04X}", r);
  if (base::strings::IsPrintable(r) && (r == ' ' || !base::strings::IsSpaceRune(r))) {
    out += " '";
    base::strings::AppendRune(out, r);
    out += "'";
  }
  return out;
}

// A decimal 64-bit integer with an optional sign, ASCII digits only.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // The sign comes off first and the magnitude is read unsigned, because from_chars takes no plus
  // sign and the magnitude of INT64_MIN, 2^63, does not fit in int64_t.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the whole text to be used refuses "1.5", where from_chars stops at the point.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // A magnitude of exactly 2^63 passes, and 0 - v in unsigned arithmetic is 2^63 again, which
    // converts to INT64_MIN without signed overflow.
    if (v > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Optional sign, ASCII digits with at most one point, at least one digit;
// a value beyond the floating range is refused.
std::optional<double> ParseFloat64(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool point = false, digit = false;
  // The characters are checked before from_chars sees them, since it would also accept exponents,
  // "inf" and "nan".
  for (char c : body) {
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (p != body.data() + body.size()) return std::nullopt;
  // from_chars gives the same error for too large and too small. A double overflows only with more
  // than 300 digits before the point, leading zeros aside, while a value that underflows has none
  // there, so the count tells them apart.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow is out of range.
    size_t int_digits = 0;
    bool leading = true;
    for (char c : body) {
      if (c == '.') break;
      if (leading && c == '0') continue;
      leading = false;
      ++int_digits;
    }
    if (int_digits > 300) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || !std::isfinite(v)) {
    return std::nullopt;
  }
  // The digit check above has already refused an empty text, so s[0] exists.
  return s[0] == '-' ? -v : v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool UnquoteTemplateText(std::string_view raw, std::string* out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  std::string_view s = raw.substr(1, raw.size() - 2);
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // With the outer quotes gone, a bare quote or line break inside the text is invalid.
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      uint32_t cp;
      size_t n = base::strings::DecodeRune(s, i, &cp);
      // A byte that does not decode becomes one replacement character, and the scan moves on by
      // that single byte.
      if (n == 0) {
        out->append(base::strings::kReplacementChar);
        ++i;
      } else {
        out->append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (i + 1 >= s.size()) return false;  // the backslash took the closing quote
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out->push_back('\a'); continue;
      case 'b': out->push_back('\b'); continue;
      case 'f': out->push_back('\f'); continue;
      case 'n': out->push_back('\n'); continue;
      case 'r': out->push_back('\r'); continue;
      case 't': out->push_back('\t'); continue;
      case 'v': out->push_back('\v'); continue;
      case '\\': out->push_back('\\'); continue;
      default: break;
    }
    // Octal takes exactly three digits. For \101 the value goes 1, 8, 65 and gives 'A'; \400 comes
    // to 256, does not fit in a byte and is refused.
    if (e >= '0' && e <= '7') {
      if (i + 2 > s.size()) return false;
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return false;
      out->push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    // Zero digits marks an unknown escape. The length check comes before the loop, so s[i + k]
    // stays inside the text.
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > s.size()) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = HexValue(s[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out->push_back(static_cast<char>(v));
      continue;
    }
    // Surrogates and values above the last Unicode code point have no valid UTF-8 form.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    base::strings::AppendRune(*out, v);
  }
  return true;
}

namespace {

// "{" + text + "}" parsed on its own; the action's list.
base::Result<std::unique_ptr<ListNode>> ParseAction(std::string name, std::string_view text) {
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped += '{';
  wrapped += text;
  wrapped += '}';
  UNICORV_ASSIGN_OR_RETURN(auto p, Parse(std::move(name), wrapped));
  // The text starts with "{", so the first node is the action's list.
  std::unique_ptr<Node> first = std::move(p->Root->Nodes.front());
  // Parser::Parse puts a ListNode in Root for each action, which makes the downcast valid;
  // release() hands the node over to the new pointer.
  return std::unique_ptr<ListNode>(static_cast<ListNode*>(first.release()));
}

}  // namespace

uint32_t Parser::Next() {
  // A width of zero makes a Backup after the end marker do nothing, so pos_ stays at the end.
  if (pos_ >= input_.size()) {
    width_ = 0;
    return kEof;
  }
  uint32_t r;
  size_t n = base::strings::DecodeRune(input_, pos_, &r);
  // An undecodable byte still moves the scan on by one, so each loop over Next comes to an end.
  if (n == 0) {
    r = base::strings::kReplacementRune;
    n = 1;
  }
  width_ = n;
  pos_ += n;
  return r;
}

std::string Parser::Consume() {
  std::string s = input_.substr(start_, pos_ - start_);
  start_ = pos_;
  return s;
}

base::Status Parser::Parse(std::string_view text) {
  // The copy lets the caller's text go away after the call. Root is replaced as well, so a parser
  // used again keeps nothing of the earlier tree; after an error it holds the nodes built so far.
  input_ = std::string(text);
  Root = std::make_unique<ListNode>();
  pos_ = start_ = width_ = 0;
  for (;;) {
    // Text up to the next action.
    for (;;) {
      // Tested before each character, so the brace never becomes part of the text. Between "{.a}"
      // and "{.b}" no text is pending, and no empty TextNode is added.
      if (HasPrefix("{")) {
        if (pos_ > start_) Root->Nodes.push_back(std::make_unique<TextNode>(Consume()));
        break;
      }
      if (Next() == kEof) {
        if (pos_ > start_) Root->Nodes.push_back(std::make_unique<TextNode>(Consume()));
        return base::OkStatus();
      }
    }
    pos_ += 1;
    start_ = pos_;
    auto action = std::make_unique<ListNode>();
    // The raw pointer stays valid after the move: Root owns the node on the heap, and growth of
    // the vector moves only the pointers.
    ListNode* cur = action.get();
    Root->Nodes.push_back(std::move(action));
    bool closed = false;
    while (!closed) UNICORV_RETURN_IF_ERROR(ParseInsideAction(cur, &closed));
  }
}

base::Status Parser::ParseInsideAction(ListNode* cur, bool* closed) {
  if (HasPrefix("}")) {
    pos_ += 1;
    start_ = pos_;
    *closed = true;
    return base::OkStatus();
  }
  // The longer prefixes go first: "[?(" would otherwise be read as an array, and ".." as an empty
  // field followed by another. Each successful branch leaves start_ equal to pos_, ready for the
  // next token.
  if (HasPrefix("[?(")) return ParseFilter(cur);
  if (HasPrefix("..")) {
    ParseRecursive(cur);
    return base::OkStatus();
  }
  uint32_t r = Next();
  switch (r) {
    case kEof:
    case '\r':
    case '\n':
      return ParseError("unclosed action");
    case ' ':
    case '$':
    case '@':
      // Blanks and the markers '$' and '@' leave no node, so "{$.a}", "{@.a}" and "{ .a}" give the
      // same tree.
      start_ = pos_;
      return base::OkStatus();
    case '[':
      return ParseArray(cur);
    case '"':
      return ParseQuote(cur);
    case '.':
      ParseField(cur);
      return base::OkStatus();
    default:
      break;
  }
  if (r == '+' || r == '-' || IsDecimalDigit(r)) {
    // The character goes back because ParseNumber reads the sign and the first digit itself.
    Backup();
    return ParseNumber(cur);
  }
  if (IsAlphaNumeric(r)) {
    Backup();
    ParseIdentifier(cur);
    return base::OkStatus();
  }
  return ParseError("unrecognized character in action: " + FormatRune(r));
}

void Parser::ParseIdentifier(ListNode* cur) {
  for (;;) {
    if (IsTerminator(Next())) {
      Backup();
      break;
    }
  }
  std::string word = Consume();
  if (word == "true" || word == "false") {
    cur->Nodes.push_back(std::make_unique<BoolNode>(word == "true"));
  } else {
    cur->Nodes.push_back(std::make_unique<IdentifierNode>(std::move(word)));
  }
}

bool Parser::Advance() {
  uint32_t r = Next();
  if (r == '\\') {
    // Takes whatever follows the backslash, terminator or not, so "a\.b" stays one word. At the
    // end of the input nothing is taken, and the next call returns false.
    Next();
    return true;
  }
  if (IsTerminator(r)) {
    Backup();
    return false;
  }
  return true;
}

void Parser::ParseField(ListNode* cur) {
  // Leaves the dot out of the word.
  start_ = pos_;
  while (Advance()) {
  }
  std::string word = Consume();
  // Compared while the backslashes are still there: "*" is the wildcard, but "\*" is a field named
  // "*". After that every backslash is dropped, a doubled one included.
  if (word == "*") {
    cur->Nodes.push_back(std::make_unique<WildcardNode>());
    return;
  }
  std::erase(word, '\\');
  cur->Nodes.push_back(std::make_unique<FieldNode>(std::move(word)));
}

void Parser::ParseRecursive(ListNode* cur) {
  pos_ += 2;
  start_ = pos_;
  cur->Nodes.push_back(std::make_unique<RecursiveNode>());
  // Only a name is taken here. In "..[0]" the bracket is left to the next round of
  // ParseInsideAction.
  if (IsAlphaNumeric(Peek())) ParseField(cur);
}

base::Status Parser::ParseNumber(ListNode* cur) {
  uint32_t r = Peek();
  if (r == '+' || r == '-') Next();
  for (;;) {
    r = Next();
    // Points are collected without counting, so "1.2.3" fails as one number and is not split.
    // Digits of other scripts are collected too, but the ASCII-only conversions then refuse them.
    if (r != '.' && !IsDecimalDigit(r)) {
      Backup();
      break;
    }
  }
  std::string text = Consume();
  // Integer first, then floating point: "5" gives an IntNode, while "5." and integers beyond 64
  // bits, such as 99999999999999999999, become a FloatNode.
  if (auto i = ParseInt64(text)) {
    cur->Nodes.push_back(std::make_unique<IntNode>(*i));
    return base::OkStatus();
  }
  if (auto f = ParseFloat64(text)) {
    cur->Nodes.push_back(std::make_unique<FloatNode>(*f));
    return base::OkStatus();
  }
  return ParseError("cannot parse number " + text);
}

base::Status Parser::ParseQuote(ListNode* cur) {
  for (;;) {
    uint32_t r = Next();
    if (r == kEof || r == '\n') return ParseError("unterminated quoted string");
    // The first quote ends the token, even after a backslash, so "\"" cannot stand for a quote
    // inside the text. The token keeps both quotes, as UnquoteTemplateText requires.
    if (r == '"') break;
  }
  std::string raw = Consume();
  std::string text;
  if (!UnquoteTemplateText(raw, &text)) return ParseError("unquote string " + raw + " error invalid syntax");
  cur->Nodes.push_back(std::make_unique<TextNode>(std::move(text)));
  return base::OkStatus();
}

namespace {

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Matches ^(-?\d*)(:-?\d*)?(:\d*)?$; the groups' texts, absent ones unset.
bool MatchSlice(std::string_view body, std::string_view g[3], bool present[3]) {
  // Each group keeps its colon, so an empty part differs from an absent one: "0:4:2" gives "0",
  // ":4" and ":2", and "1:" gives "1" and ":". The third group takes no minus, so "1:2:-3" stops
  // at the '-' and does not match.
  size_t i = 0;
  auto digits = [&] {
    while (i < body.size() && IsAsciiDigit(body[i])) ++i;
  };
  size_t b = i;
  if (i < body.size() && body[i] == '-') ++i;
  digits();
  g[0] = body.substr(b, i - b);
  present[0] = true;
  present[1] = present[2] = false;
  if (i < body.size() && body[i] == ':') {
    b = i++;
    if (i < body.size() && body[i] == '-') ++i;
    digits();
    g[1] = body.substr(b, i - b);
    present[1] = true;
  }
  if (i < body.size() && body[i] == ':') {
    b = i++;
    digits();
    g[2] = body.substr(b, i - b);
    present[2] = true;
  }
  return i == body.size();
}

}  // namespace

base::Status Parser::ParseArray(ListNode* cur) {
  for (;;) {
    uint32_t r = Next();
    if (r == kEof || r == '\n') return ParseError("unterminated array");
    if (r == ']') break;
  }
  std::string text = Consume();
  std::string body = text.substr(1, text.size() - 2);
  // "[*]" is read as "[:]", a slice with neither bound known.
  if (body == "*") body = ":";

  // Commas split the body before quotes are looked at, so "['a,b']" becomes the alternatives "'a"
  // and "b'". An alternative holds no comma itself, so unions do not nest.
  auto parts = base::strings::Split(body, ',');
  if (parts.size() >= 2) {
    auto u = std::make_unique<UnionNode>();
    for (std::string_view part : parts) {
      std::string alt = "[" + std::string(base::strings::Trim(part, " ")) + "]";
      UNICORV_ASSIGN_OR_RETURN(auto list, ParseAction("union", alt));
      u->Nodes.push_back(std::move(list));
    }
    cur->Nodes.push_back(std::move(u));
    return base::OkStatus();
  }

  if (body.size() >= 2 && body.front() == '\'' && body.back() == '\'' &&
      body.find('\'', 1) == body.size() - 1) {
    // The key is parsed as a field path: 'a.b' becomes ".a.b" and gives two fields, while 'a\.b'
    // gives one. The nodes are moved straight into cur, with no list around them.
    UNICORV_ASSIGN_OR_RETURN(auto list, ParseAction("arraydict", "." + body.substr(1, body.size() - 2)));
    for (auto& n : list->Nodes) cur->Nodes.push_back(std::move(n));
    return base::OkStatus();
  }

  std::string_view g[3];
  bool present[3];
  if (!MatchSlice(body, g, present)) return ParseError("invalid array index " + body);
  auto node = std::make_unique<ArrayNode>();
  auto number = [](std::string_view s, ParamsEntry* p) -> base::Status {
    auto v = ParseInt64(s);
    // A lone "-" or a value beyond 64 bits.
    if (!v) return ParseError("array index " + std::string(s) + " is not a number");
    *p = {*v, true};
    return base::OkStatus();
  };
  if (!g[0].empty()) UNICORV_RETURN_IF_ERROR(number(g[0], &node->Params[0]));
  // With a colon the end is the number after it, or stays unknown. Without one the end is start +
  // 1: [2] gives 2 and 3, and an empty body gives a known end of 1. The addition is unsigned, so
  // INT64_MAX wraps to INT64_MIN without signed overflow.
  if (present[1]) {
    std::string_view rest = g[1].substr(1);
    if (!rest.empty()) UNICORV_RETURN_IF_ERROR(number(rest, &node->Params[1]));
  } else if (!(node->Params[0].Known && node->Params[0].Value == -1)) {
    // A single index names exactly one element; [-1] runs to the end.
    node->Params[1] = {static_cast<int64_t>(static_cast<uint64_t>(node->Params[0].Value) + 1), true};
  }
  if (present[2]) {
    std::string_view rest = g[2].substr(1);
    if (!rest.empty()) UNICORV_RETURN_IF_ERROR(number(rest, &node->Params[2]));
  }
  cur->Nodes.push_back(std::move(node));
  return base::OkStatus();
}

base::Status Parser::ParseFilter(ListNode* cur) {
  pos_ += 3;
  start_ = pos_;
  for (;;) {
    uint32_t r = Next();
    if (r == kEof || r == '\n') return ParseError("unterminated filter");
    if (r == ')') break;
  }
  if (Next() != ']') return ParseError("unclosed array expect ]");
  std::string text = Consume();
  // Drops the closing ")]"; the opening "[?(" was left out when start_ was set.
  std::string body = text.substr(0, text.size() - 2);

  // ^([^!<>=]+)([!<>=]+)(.+?)$: the operator run gives back its last
  // character when nothing else is left for the right operand.
  auto is_op = [](char c) { return c == '!' || c == '<' || c == '>' || c == '='; };
  size_t i = 0;
  while (i < body.size() && !is_op(body[i])) ++i;
  size_t j = i;
  while (j < body.size() && is_op(body[j])) ++j;
  // "@.a==" has an operator run up to the end, so it is cut to "=" and the second '=' becomes the
  // right operand, which then fails to parse.
  if (j == body.size() && j - i >= 2) --j;
  // For "@.price<10", i is 7 and j is 8: left "@.price", operator "<", right "10". A body without
  // all three parts becomes an "exists" filter, whose right side is an empty list and not null.
  if (i > 0 && i < body.size() && j > i && j < body.size()) {
    UNICORV_ASSIGN_OR_RETURN(auto left, ParseAction("left", std::string_view(body).substr(0, i)));
    UNICORV_ASSIGN_OR_RETURN(auto right, ParseAction("right", std::string_view(body).substr(j)));
    cur->Nodes.push_back(std::make_unique<FilterNode>(std::move(left), std::move(right), body.substr(i, j - i)));
    return base::OkStatus();
  }
  UNICORV_ASSIGN_OR_RETURN(auto left, ParseAction("text", body));
  cur->Nodes.push_back(std::make_unique<FilterNode>(std::move(left), std::make_unique<ListNode>(), "exists"));
  return base::OkStatus();
}

base::Result<std::unique_ptr<Parser>> Parse(std::string name, std::string_view text) {
  auto p = std::make_unique<Parser>(std::move(name));
  // On failure the parser and its partial tree are destroyed here, and only the status gets out.
  UNICORV_RETURN_IF_ERROR(p->Parse(text));
  return p;
}

}  // namespace unicorv::client::util::jsonpath
