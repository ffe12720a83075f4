/*
 * Builds, parses, prints and matches label selectors, which are lists of requirements that must
 * all hold. Text goes through a lexer that turns it into items and a recursive-descent parser that
 * reads one requirement at a time and passes each to NewRequirement for validation. Requirements
 * are then sorted by key, so equal selectors print alike, and their values are kept sorted because
 * matching looks them up by binary search. A separate flag marks the selector that matches
 * nothing, as an empty list matches everything. Small helpers for label sets come first.
 */
#include "machinery/labels/labels.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/utf8.h"
#include "machinery/util/validation/field/field.h"
#include "machinery/util/validation/validation.h"
#include "base/strings/text.h"

namespace unicorv::machinery::labels {

using util::validation::field::Quote;

bool SetLabels::Has(const std::string& key) const { return set_.find(key) != set_.end(); }

// Returns a view into the set's string, so it must not outlive that entry. Callers that care about
// an absent key ask Has first, as "" is also a legal value here.
std::string_view SetLabels::Get(const std::string& key) const {
  auto it = set_.find(key);
  return it == set_.end() ? std::string_view() : std::string_view(it->second);
}

std::string SetLabels::String() const { return MapText(set_); }

std::string SetString(const Set& s) {
  std::vector<std::string> entries;
  entries.reserve(s.size());
  for (const auto& [k, v] : s) entries.push_back(k + "=" + v);
  // Sorting whole entries differs from the map's key order: '-' and '.' come before '=', so
  // "a-b=1" precedes "a=1".
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entries[i];
  }
  return out;
}

std::string FormatLabels(const Set& s) {
  std::string t = SetString(s);
  // Only an empty set gives an empty text, since even an entry with an empty value contributes its
  // key and '='.
  return t.empty() ? "<none>" : t;
}

std::string MapText(const Set& s) {
  std::string out = "map[";
  for (const auto& [k, v] : s) {
    // "map[" is 4 characters long, so a longer text means that an entry has been written and a
    // space is due.
    if (out.size() > 4) out += ' ';
    out += k + ":" + v;
  }
  return out + "]";
}

// Only keys present in both sets with different values conflict. Walking the smaller set and
// searching the larger keeps the number of lookups low; the answer is the same either way round.
bool Conflicts(const Set& a, const Set& b) {
  const Set& small = a.size() <= b.size() ? a : b;
  const Set& big = a.size() <= b.size() ? b : a;
  for (const auto& [k, v] : small) {
    auto it = big.find(k);
    if (it != big.end() && it->second != v) return true;
  }
  return false;
}

// On a shared key the value from b wins.
Set Merge(const Set& a, const Set& b) {
  Set out = a;
  for (const auto& [k, v] : b) out[k] = v;
  return out;
}

// An empty allow list permits everything instead of nothing. Otherwise each label needs an entry
// with the same key and the same value, so an empty s passes too.
bool AreLabelsInWhiteList(const Set& s, const Set& allow) {
  if (allow.empty()) return true;
  for (const auto& [k, v] : s) {
    auto it = allow.find(k);
    if (it == allow.end() || it->second != v) return false;
  }
  return true;
}

namespace {

using base::strings::Join;
using base::strings::Split;

base::Status ValidateLabelKey(std::string_view k) {
  auto errs = util::validation::IsQualifiedName(k);
  if (errs.empty()) return base::OkStatus();
  return base::InvalidArgument(fmt::format("invalid label key {}: {}", Quote(k), Join(errs, "; ")));
}

base::Status ValidateLabelValue(std::string_view v) {
  auto errs = util::validation::IsValidLabelValue(v);
  if (errs.empty()) return base::OkStatus();
  return base::InvalidArgument(fmt::format("invalid label value: {}: {}", Quote(v), Join(errs, "; ")));
}

// Why a text is no signed decimal 64-bit integer, for the matching notes.
std::string IntegerError(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Meant for text that ParseDecimalInt has already refused: if it is all digits after an optional
  // sign, size is the only reason left. "12x" and a lone "-" are reported as invalid syntax.
  return fmt::format("parsing {}: {}", Quote(v), all_digits ? "value out of range" : "invalid syntax");
}

void SortByKey(Requirements& r) {
  // Stable, so requirements on one key keep their order and the text stays canonical.
  std::stable_sort(r.begin(), r.end(), [](const Requirement& a, const Requirement& b) { return a.Key() < b.Key(); });
}

}  // namespace

// Reads the plain "k=v,k2=v2" form only, without the lexer. Each pair must split into exactly two
// parts at '=', so "a==b" and the empty pair after a trailing comma fail. For a repeated key the
// last value stays. On an error, out keeps the pairs read before it.
base::Status ConvertSelectorToLabelsMap(std::string_view selector, Set* out) {
  out->clear();
  if (selector.empty()) return base::OkStatus();
  for (std::string_view pair : Split(selector, ',')) {
    std::vector<std::string_view> kv = Split(pair, '=');
    if (kv.size() != 2) {
      std::vector<std::string_view> shown = pair.empty() ? std::vector<std::string_view>{} : kv;
      return base::InvalidArgument(fmt::format("invalid selector: [{}]", Join(shown, " ")));
    }
    std::string_view key = base::strings::TrimUnicodeSpace(kv[0]);
    UNICORV_RETURN_IF_ERROR(ValidateLabelKey(key));
    std::string_view value = base::strings::TrimUnicodeSpace(kv[1]);
    UNICORV_RETURN_IF_ERROR(ValidateLabelValue(value));
    (*out)[std::string(key)] = std::string(value);
  }
  return base::OkStatus();
}

// Skips every check, so the caller answers for valid content and for sorted values, which the
// binary search in Matches relies on.
Requirement UncheckedRequirement(std::string key, Operator op, std::vector<std::string> values) {
  Requirement r;
  r.key_ = std::move(key);
  r.operator_ = std::move(op);
  r.values_ = std::move(values);
  return r;
}

// Checks run in a fixed order that decides which error is seen: the key, then the number of values
// the operator takes, then the text of each value. The Gt and Lt value must also parse as an
// integer, so that Matches can compare numbers.
base::Result<Requirement> NewRequirement(std::string_view key, std::string_view op,
                                         std::vector<std::string> values) {
  UNICORV_RETURN_IF_ERROR(ValidateLabelKey(key));
  if (op == kIn || op == kNotIn) {
    if (values.empty()) return base::InvalidArgument("for 'in', 'notin' operators, values set can't be empty");
  } else if (op == kEquals || op == kDoubleEquals || op == kNotEquals) {
    if (values.size() != 1) return base::InvalidArgument("exact-match compatibility requires one single value");
  } else if (op == kExists || op == kDoesNotExist) {
    if (!values.empty()) {
      return base::InvalidArgument("values set must be empty for exists and does not exist");
    }
  } else if (op == kGreaterThan || op == kLessThan) {
    if (values.size() != 1) {
      return base::InvalidArgument("for 'Gt', 'Lt' operators, exactly one value is required");
    }
    if (!base::strings::ParseDecimalInt(values[0])) {
      return base::InvalidArgument("for 'Gt', 'Lt' operators, the value must be an integer");
    }
  } else {
    return base::InvalidArgument(fmt::format("operator '{}' is not recognized", op));
  }
  for (const std::string& v : values) UNICORV_RETURN_IF_ERROR(ValidateLabelValue(v));
  // Sorted only: duplicates stay (the parser passes a set, so parsed text
  // never has them).
  std::sort(values.begin(), values.end());
  return UncheckedRequirement(std::string(key), Operator(op), std::move(values));
}

bool Requirement::Matches(const Labels& ls) const {
  // Serves the equality operators too, which are simply a list of one value. It needs values_ in
  // sorted order.
  auto has_value = [&](std::string_view v) { return std::binary_search(values_.begin(), values_.end(), v); };
  if (operator_ == kEquals || operator_ == kDoubleEquals || operator_ == kIn) {
    // The key must be present: unlike a field selector, "a=" does not match a set without a.
    return ls.Has(key_) && has_value(ls.Get(key_));
  }
  if (operator_ == kNotEquals || operator_ == kNotIn) {
    // An absent key satisfies the negative operators, so "a!=1" matches a set that has no a.
    return !ls.Has(key_) || !has_value(ls.Get(key_));
  }
  if (operator_ == kExists) return ls.Has(key_);
  if (operator_ == kDoesNotExist) return !ls.Has(key_);
  if (operator_ == kGreaterThan || operator_ == kLessThan) {
    // Without the key there is no number to compare, so neither direction matches.
    if (!ls.Has(key_)) return false;
    auto have = base::strings::ParseDecimalInt(ls.Get(key_));
    if (!have) {
      UNICORV_V(10)("ParseInt failed for value {} in label {}, {}", ls.Get(key_), ls.String(),
                    IntegerError(ls.Get(key_)));
      return false;
    }
    // NewRequirement already ensures one integer value; this and the parse below cover
    // requirements built by UncheckedRequirement.
    if (values_.size() != 1) {
      UNICORV_V(10)("Invalid values count {} of requirement {}, for 'Gt', 'Lt' operators, exactly one value is required",
                    values_.size(), String());
      return false;
    }
    auto want = base::strings::ParseDecimalInt(values_[0]);
    if (!want) {
      UNICORV_V(10)("ParseInt failed for value {} in requirement {}, for 'Gt', 'Lt' operators, the value must be an integer",
                    values_[0], String());
      return false;
    }
    // Strict, and by number rather than by text: "x>5" matches 10, which as text would sort before
    // 5, and does not match 5 itself.
    return operator_ == kGreaterThan ? *have > *want : *have < *want;
  }
  // Reached by an operator outside the known ones, which UncheckedRequirement lets through.
  return false;
}

// Writes the form that the parser reads. The spaces around "in" and "notin" matter: without the
// first, the lexer would read key and operator as one word.
std::string Requirement::String() const {
  std::string out;
  if (operator_ == kDoesNotExist) out += '!';
  out += key_;
  if (operator_ == kEquals) {
    out += '=';
  } else if (operator_ == kDoubleEquals) {
    out += "==";
  } else if (operator_ == kNotEquals) {
    out += "!=";
  } else if (operator_ == kIn) {
    out += " in ";
  } else if (operator_ == kNotIn) {
    out += " notin ";
  } else if (operator_ == kGreaterThan) {
    out += '>';
  } else if (operator_ == kLessThan) {
    out += '<';
  } else {
    return out;  // exists, does-not-exist
  }
  bool list = operator_ == kIn || operator_ == kNotIn;
  if (list) out += '(';
  // An empty value leaves an empty place that parses back to the same values: a list holding just
  // "" prints as "()", and one holding "" and "a" prints as "(,a)".
  out += Join(values_, ",");
  if (list) out += ')';
  return out;
}

Selector Selector::Nothing() {
  Selector s;
  s.nothing_ = true;
  return s;
}

Selector Selector::Add(const Requirements& more) const {
  // Further requirements can only narrow a selector, so one that matches nothing stays as it is.
  if (nothing_) return *this;
  Selector s = *this;
  s.reqs_.insert(s.reqs_.end(), more.begin(), more.end());
  // Sorted again after appending, because String promises the same text whatever order the
  // requirements were added in.
  SortByKey(s.reqs_);
  return s;
}

// With no requirements the loop does not run and every label set matches, which is why matching
// nothing needs its own flag.
bool Selector::Matches(const Labels& ls) const {
  if (nothing_) return false;
  for (const Requirement& r : reqs_) {
    if (!r.Matches(ls)) return false;
  }
  return true;
}

std::optional<Requirements> Selector::GetRequirements() const {
  // No value means "matches nothing"; an empty list means "matches everything". Callers must keep
  // the two apart.
  if (nothing_) return std::nullopt;
  return reqs_;
}

std::string Selector::String() const {
  // A display text only: Parse refuses it, since a requirement cannot begin with '<'.
  if (nothing_) return "<nothing>";
  std::string out;
  for (size_t i = 0; i < reqs_.size(); ++i) {
    if (i > 0) out += ',';
    out += reqs_[i].String();
  }
  return out;
}

namespace {

enum class Token {
  kError,
  kEndOfString,
  kClosedPar,
  kComma,
  kDoesNotExist,
  kDoubleEquals,
  kEquals,
  kGreaterThan,
  kIdentifier,
  kIn,
  kLessThan,
  kNotEquals,
  kNotIn,
  kOpenPar,
};

struct Item {
  Token tok;
  std::string literal;
};

// Matches whole texts with case, so "In" is an ordinary identifier. On a miss *t is left unset, so
// it may be read only after a true result.
bool LookupToken(std::string_view s, Token* t) {
  static const std::map<std::string_view, Token> kTable = {
      {")", Token::kClosedPar},    {",", Token::kComma},     {"!", Token::kDoesNotExist},
      {"==", Token::kDoubleEquals}, {"=", Token::kEquals},    {">", Token::kGreaterThan},
      {"in", Token::kIn},          {"<", Token::kLessThan},  {"!=", Token::kNotEquals},
      {"notin", Token::kNotIn},    {"(", Token::kOpenPar},
  };
  auto it = kTable.find(s);
  if (it == kTable.end()) return false;
  *t = it->second;
  return true;
}

// These characters end an identifier even without a space, so "a=b" gives three items. Each of the
// seven is also a token by itself in the table above, which ScanSpecial builds on.
bool IsSpecial(char c) {
  return c == '!' || c == '(' || c == ')' || c == ',' || c == '<' || c == '=' || c == '>';
}
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the whole text into items. Every byte is data (a NUL byte included);
// only the end of the text ends it.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Item Lex() {
    SkipWhiteSpaces();
    // The position does not move at the end, so further calls would return the end item again.
    if (pos_ >= s_.size()) return {Token::kEndOfString, ""};
    return IsSpecial(s_[pos_]) ? ScanSpecial() : ScanIDOrKeyword();
  }

 private:
  void SkipWhiteSpaces() {
    while (pos_ < s_.size() && IsWhite(s_[pos_])) ++pos_;
  }

  Item ScanIDOrKeyword() {
    size_t start = pos_;
    while (pos_ < s_.size() && !IsSpecial(s_[pos_]) && !IsWhite(s_[pos_])) ++pos_;
    std::string lit(s_.substr(start, pos_ - start));
    Token t;
    // The whole run is read before the lookup, so "inner" is not taken for "in" with something
    // after it.
    if (LookupToken(lit, &t)) return {t, lit};
    return {Token::kIdentifier, lit};
  }

  // Takes the longest operator that starts here. For "!=" the text "!" matches first and is then
  // replaced by "!=". For "=(" the second step matches nothing, so "=" is returned and '(' is left
  // for the next call. The first character always matches by itself, so the result is not an error
  // item.
  Item ScanSpecial() {
    size_t start = pos_;
    Item last{Token::kError, ""};
    while (pos_ < s_.size() && IsSpecial(s_[pos_])) {
      std::string_view buf = s_.substr(start, pos_ + 1 - start);
      Token t;
      if (LookupToken(buf, &t)) {
        last = {t, std::string(buf)};
      } else if (last.tok != Token::kError) {
        // Leaves before pos_ advances, so the character that did not fit begins the next item.
        break;
      }
      ++pos_;
    }
    return last;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Decides how the words "in" and "notin" are read: as operators in the first context, as plain
// identifiers in the second. This lets "in in (in)" parse, with "in" as key, operator and value.
enum class Context { kKeyAndOperator, kValues };

base::Status Err(std::string msg) { return base::InvalidArgument(std::move(msg)); }

// Holds all items of the text and a position among them. Each method peeks with Lookahead and
// moves on with Consume, and leaves the position just after what it has read, where its caller
// continues.
class Parser {
 public:
  explicit Parser(std::string_view text) { Scan(text); }

  base::Result<Requirements> Parse() {
    Requirements reqs;
    while (true) {
      // Peeks only: a leading identifier or "!" belongs to the requirement and is consumed there.
      // Empty text reaches the end item at once and gives an empty list.
      auto [tok, lit] = Lookahead(Context::kValues);
      switch (tok) {
        case Token::kIdentifier:
        case Token::kDoesNotExist: {
          auto r = ParseRequirement();
          if (!r.ok()) return Err(fmt::format("unable to parse requirement: {}", r.status().message()));
          reqs.push_back(std::move(r).value());
          auto [t, l] = Consume(Context::kValues);
          if (t == Token::kEndOfString) return reqs;
          if (t == Token::kComma) {
            auto [t2, l2] = Lookahead(Context::kValues);
            // A comma promises another requirement, so "a=1," is an error here instead of ending
            // quietly.
            if (t2 != Token::kIdentifier && t2 != Token::kDoesNotExist) {
              return Err(fmt::format("found '{}', expected: identifier after ','", l2));
            }
            // Leaves the switch, not the loop; the next pass reads the requirement after the
            // comma.
            break;
          }
          return Err(fmt::format("found '{}', expected: ',' or 'end of string'", l));
        }
        case Token::kEndOfString:
          return reqs;
        default:
          return Err(fmt::format("found '{}', expected: !, identifier, or 'end of string'", lit));
      }
    }
  }

 private:
  // The whole text as items, ending with one end-of-string item.
  void Scan(std::string_view text) {
    Lexer l(text);
    while (true) {
      items_.push_back(l.Lex());
      if (items_.back().tok == Token::kEndOfString) break;
    }
  }

  std::pair<Token, std::string> Lookahead(Context ctx) const {
    const Item& it = items_[position_];
    Token t = it.tok;
    // The keywords are downgraded at reading time, not in the lexer, because only the parser knows
    // whether an operator may stand here.
    if (ctx == Context::kValues && (t == Token::kIn || t == Token::kNotIn)) t = Token::kIdentifier;
    return {t, it.literal};
  }

  std::pair<Token, std::string> Consume(Context ctx) {
    auto r = Lookahead(ctx);
    // Because of this, Lookahead stays within items_ no matter how often Consume is called at the
    // end of the text.
    if (position_ + 1 < items_.size()) ++position_;  // the final end item is never passed
    return r;
  }

  // The key, with "!" or "exists" as the operator where the key alone says
  // so; an empty operator when one follows.
  base::Result<std::pair<std::string, Operator>> ParseKeyAndInferOperator() {
    auto [tok, lit] = Consume(Context::kValues);
    Operator op;
    if (tok == Token::kDoesNotExist) {
      op = kDoesNotExist;
      std::tie(tok, lit) = Consume(Context::kValues);
    }
    if (tok != Token::kIdentifier) return Err(fmt::format("found '{}', expected: identifier", lit));
    std::string key = lit;
    UNICORV_RETURN_IF_ERROR(ValidateLabelKey(key));
    auto [next, unused] = Lookahead(Context::kValues);
    // A key followed by the end or a comma is an existence test, so "a" gives exists. After "!"
    // the operator is already settled: for "!a=1" the "=" stays unread and Parse rejects it as
    // neither a comma nor the end.
    if ((next == Token::kEndOfString || next == Token::kComma) && op != kDoesNotExist) op = kExists;
    return std::make_pair(std::move(key), std::move(op));
  }

  // Read outside the values context, so that "in" and "notin" are operators.
  base::Result<Operator> ParseOperator() {
    auto [tok, lit] = Consume(Context::kKeyAndOperator);
    switch (tok) {
      case Token::kEquals: return Operator(kEquals);
      case Token::kDoubleEquals: return Operator(kDoubleEquals);
      case Token::kNotEquals: return Operator(kNotEquals);
      case Token::kGreaterThan: return Operator(kGreaterThan);
      case Token::kLessThan: return Operator(kLessThan);
      case Token::kIn: return Operator(kIn);
      case Token::kNotIn: return Operator(kNotIn);
      default:
        return Err(fmt::format("found '{}', expected: '=', '!=', '==', 'in', notin'", lit));
    }
  }

  base::Result<Requirement> ParseRequirement() {
    UNICORV_ASSIGN_OR_RETURN(auto key_op, ParseKeyAndInferOperator());
    auto [key, op] = std::move(key_op);
    if (op == kExists || op == kDoesNotExist) return NewRequirement(key, op, {});
    UNICORV_ASSIGN_OR_RETURN(op, ParseOperator());
    // A set, so that repeated values collapse and come out sorted: "a in (y,x,x)" keeps x and y.
    std::set<std::string> values;
    if (op == kIn || op == kNotIn) {
      UNICORV_ASSIGN_OR_RETURN(values, ParseValues());
    } else {
      UNICORV_ASSIGN_OR_RETURN(values, ParseExactValue());
    }
    return NewRequirement(key, op, std::vector<std::string>(values.begin(), values.end()));
  }

  // Reads the parenthesized list, including both parentheses. "()" stands for one empty value, not
  // for no values, which NewRequirement would refuse; it matches a label that is present and
  // empty.
  base::Result<std::set<std::string>> ParseValues() {
    auto [tok, lit] = Consume(Context::kValues);
    if (tok != Token::kOpenPar) return Err(fmt::format("found '{}' expected: '('", lit));
    std::tie(tok, lit) = Lookahead(Context::kValues);
    switch (tok) {
      case Token::kIdentifier:
      case Token::kComma: {
        UNICORV_ASSIGN_OR_RETURN(auto s, ParseIdentifiersList());
        std::tie(tok, lit) = Consume(Context::kValues);
        if (tok != Token::kClosedPar) return Err(fmt::format("found '{}', expected: ')'", lit));
        return s;
      }
      case Token::kClosedPar:
        Consume(Context::kValues);
        return std::set<std::string>{""};
      default:
        return Err(fmt::format("found '{}', expected: ',', ')' or identifier", lit));
    }
  }

  // An empty place in the list counts as the value "": "(a,)" and "(,a)" both give "" and "a", and
  // "(a,,b)" gives "", "a" and "b". The closing parenthesis is only peeked at, for ParseValues to
  // consume.
  base::Result<std::set<std::string>> ParseIdentifiersList() {
    std::set<std::string> s;
    while (true) {
      auto [tok, lit] = Consume(Context::kValues);
      if (tok == Token::kIdentifier) {
        s.insert(lit);
        auto [t2, l2] = Lookahead(Context::kValues);
        if (t2 == Token::kComma) continue;
        if (t2 == Token::kClosedPar) return s;
        return Err(fmt::format("found '{}', expected: ',' or ')'", l2));
      }
      if (tok == Token::kComma) {
        // Nothing has been collected yet, so this comma leads the list and an empty value stands
        // before it.
        if (s.empty()) s.insert("");
        auto [t2, l2] = Lookahead(Context::kValues);
        if (t2 == Token::kClosedPar) {
          s.insert("");
          return s;
        }
        if (t2 == Token::kComma) {
          // Two commas in a row enclose an empty value. Consuming the second here keeps the next
          // pass from counting it again.
          Consume(Context::kValues);
          s.insert("");
        }
        continue;
      }
      return Err(fmt::format("found '{}', expected: ',', or identifier", lit));
    }
  }

  base::Result<std::set<std::string>> ParseExactValue() {
    auto [tok, lit] = Lookahead(Context::kValues);
    // "a=" and "a=,b" mean the empty value. The comma or end is left unread, as Parse needs it to
    // tell whether another requirement follows.
    if (tok == Token::kEndOfString || tok == Token::kComma) return std::set<std::string>{""};
    std::tie(tok, lit) = Consume(Context::kValues);
    if (tok == Token::kIdentifier) return std::set<std::string>{lit};
    return Err(fmt::format("found '{}', expected: identifier", lit));
  }

  std::vector<Item> items_;
  size_t position_ = 0;
};

}  // namespace

base::Result<Requirements> ParseToRequirements(std::string_view text) {
  Parser p(text);
  UNICORV_ASSIGN_OR_RETURN(Requirements reqs, p.Parse());
  // Makes "b=1,a=2" and "a=2,b=1" give the same list, on which the canonical text rests.
  SortByKey(reqs);
  return reqs;
}

base::Result<Selector> Parse(std::string_view text) {
  UNICORV_ASSIGN_OR_RETURN(Requirements reqs, ParseToRequirements(text));
  Selector s;
  // Stored without going through Add, as the list is already sorted by key.
  s.reqs_ = std::move(reqs);
  return s;
}

// Stops at the first invalid label in key order and returns its error. An empty set gives the
// selector that matches everything, not Nothing.
base::Result<Selector> SelectorFromSet(const Set& s) {
  Requirements reqs;
  for (const auto& [k, v] : s) {
    UNICORV_ASSIGN_OR_RETURN(Requirement r, NewRequirement(k, kEquals, {v}));
    reqs.push_back(std::move(r));
  }
  return Selector().Add(reqs);
}

// Cannot fail, so the labels must have been validated before. The single value per requirement is
// sorted by nature, as Matches needs.
Selector SelectorFromValidatedSet(const Set& s) {
  Requirements reqs;
  for (const auto& [k, v] : s) reqs.push_back(UncheckedRequirement(k, kEquals, {v}));
  return Selector().Add(reqs);
}

base::Result<Selector> AsSelector(const Set& s) { return SelectorFromSet(s); }

Selector AsSelectorPreValidated(const Set& s) { return SelectorFromValidatedSet(s); }

}  // namespace unicorv::machinery::labels
