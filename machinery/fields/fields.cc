/*
 * Parses, prints, matches and rewrites field selectors, held as a tree whose leaves are equality
 * or inequality terms and whose inner nodes are conjunctions. Parsing cuts the text at unescaped
 * commas, sorts the pieces, splits each at its operator, unescapes the value and finally runs the
 * tree through Transform, which drops empty terms. Printing escapes values again, so that its
 * output can be parsed back. Most operations handle a leaf in a switch and then recurse over the
 * terms of a conjunction.
 */
#include "machinery/fields/fields.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/utf8.h"

namespace unicorv::machinery::fields {

bool SetFields::Has(const std::string& field) const { return set_.find(field) != set_.end(); }

// The view points into the set's own string, so it holds only while that entry lives unchanged. An
// absent field and one set to "" look the same here; Has tells them apart.
std::string_view SetFields::Get(const std::string& field) const {
  auto it = set_.find(field);
  return it == set_.end() ? std::string_view() : std::string_view(it->second);
}

std::string SetString(const Set& s) {
  std::vector<std::string> entries;
  for (const auto& [k, v] : s) entries.push_back(k + "=" + v);
  // The map's key order is not enough, because '.' sorts before '=': keys a and a.b give
  // "a.b=2,a=1".
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += entries[i];
  }
  return out;
}

Selector Selector::HasTerm(std::string field, std::string value) {
  Selector s;
  s.kind_ = Kind::kHas;
  s.field_ = std::move(field);
  s.value_ = std::move(value);
  return s;
}

Selector Selector::NotHasTerm(std::string field, std::string value) {
  Selector s = HasTerm(std::move(field), std::move(value));
  s.kind_ = Kind::kNotHas;
  return s;
}

// Terms are kept as given, neither sorted nor flattened, so the order shows in String and in ==.
Selector Selector::And(std::vector<Selector> terms) {
  Selector s;
  s.terms_ = std::move(terms);
  return s;
}

// Conjunctions nested in each other count as empty when no leaf is below them. A leaf is not empty
// even if its field and value are both "".
bool Selector::Empty() const {
  if (kind_ != Kind::kAnd) return false;
  return std::all_of(terms_.begin(), terms_.end(), [](const Selector& t) { return t.Empty(); });
}

// An absent field reads as "", so "a=" and "a!=b" both match an object without a. A conjunction
// without terms falls through the loop and matches.
bool Selector::Matches(const Fields& f) const {
  switch (kind_) {
    case Kind::kHas: return f.Get(field_) == value_;
    case Kind::kNotHas: return f.Get(field_) != value_;
    case Kind::kAnd: break;
  }
  for (const Selector& t : terms_) {
    if (!t.Matches(f)) return false;
  }
  return true;
}

Requirements Selector::GetRequirements() const {
  switch (kind_) {
    case Kind::kHas: return {{"=", field_, value_}};
    case Kind::kNotHas: return {{"!=", field_, value_}};
    case Kind::kAnd: break;
  }
  Requirements out;
  for (const Selector& t : terms_) {
    Requirements r = t.GetRequirements();
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// An inequality pins nothing. Terms are tried in stored order, which for parsed text is sorted
// order: "a=2,a=1" yields "1".
std::optional<std::string> Selector::RequiresExactMatch(std::string_view field) const {
  switch (kind_) {
    case Kind::kHas:
      if (field == field_) return value_;
      return std::nullopt;
    case Kind::kNotHas: return std::nullopt;
    case Kind::kAnd: break;
  }
  for (const Selector& t : terms_) {
    if (auto v = t.RequiresExactMatch(field)) return v;
  }
  return std::nullopt;
}

std::string Selector::String() const {
  switch (kind_) {
    // The field is printed as it stands because parsing does not unescape it: the text a\,b=c
    // keeps the backslash in its field and prints the same again.
    case Kind::kHas: return field_ + "=" + EscapeValue(value_);
    case Kind::kNotHas: return field_ + "!=" + EscapeValue(value_);
    case Kind::kAnd: break;
  }
  std::string out;
  for (size_t i = 0; i < terms_.size(); ++i) {
    if (i > 0) out += ',';
    out += terms_[i].String();
  }
  return out;
}

base::Result<Selector> Selector::Transform(const TransformFunc& fn) const {
  if (kind_ != Kind::kAnd) {
    UNICORV_ASSIGN_OR_RETURN(auto fv, fn(field_, value_));
    // An empty pair is how fn asks for a term to be dropped. The text "=" parses to such a pair,
    // so it ends up as the selector that matches everything, and so does "!=".
    if (fv.first.empty() && fv.second.empty()) return Everything();
    return kind_ == Kind::kHas ? HasTerm(std::move(fv.first), std::move(fv.second))
                               : NotHasTerm(std::move(fv.first), std::move(fv.second));
  }
  std::vector<Selector> kept;
  for (const Selector& t : terms_) {
    UNICORV_ASSIGN_OR_RETURN(Selector n, t.Transform(fn));
    if (!n.Empty()) kept.push_back(std::move(n));
  }
  // A conjunction reduced to one term stays a conjunction, which == tells apart from the bare
  // term.
  return And(std::move(kept));
}

std::string EscapeValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Working byte by byte is enough, as these three ASCII characters never occur inside a
    // multi-byte UTF-8 character.
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

namespace {

using base::strings::RuneLen;

using base::strings::kReplacementChar;

// The pieces are views into text with their escapes still in place. A trailing comma gives an
// empty last piece, which the caller skips.
std::vector<std::string_view> SplitTerms(std::string_view text) {
  std::vector<std::string_view> terms;
  if (text.empty()) return terms;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the next byte is plain data (',' never occurs inside a multi-byte character)
    } else if (text[i] == ',') {
      terms.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  terms.push_back(text.substr(std::min(start, text.size())));
  return terms;
}

struct Term {
  std::string_view field, op, value;
};

// Splits a term at the first place where an operator begins ("!=" tried
// before "==" before "="); nothing when it holds none.
std::optional<Term> SplitTerm(std::string_view term) {
  for (size_t i = 0; i < term.size(); ++i) {
    for (std::string_view op : {"!=", "==", "="}) {
      // The longer operators must be tried first: with "=" ahead, "a==b" would leave "=b" as the
      // value. In "a!b=c" the '!' starts no operator, so the field is "a!b".
      if (term.substr(i, op.size()) == op) return Term{term.substr(0, i), op, term.substr(i + op.size())};
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> UnescapeValue(std::string_view s) {
  // Text without any of the three characters is returned byte for byte; invalid bytes are replaced
  // only in the loop below.
  if (s.find_first_of("\\,=") == std::string_view::npos) return std::string(s);
  std::string out;
  bool escaped = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = RuneLen(s, i);
    std::string_view ch = n == 0 ? kReplacementChar : s.substr(i, n);
    // An invalid byte counts as one replacement character and moves on by a single byte, so the
    // loop always advances.
    i += n == 0 ? 1 : n;
    if (escaped) {
      if (ch == "\\" || ch == "," || ch == "=") {
        out += ch;
        escaped = false;
        continue;
      }
      return base::InvalidArgument(fmt::format("invalid field selector: invalid escape sequence: \\{}", ch));
    }
    if (ch == "\\") {
      escaped = true;
    } else if (ch == "," || ch == "=") {
      // Reports the character as a number: 44 for ',' and 61 for '='.
      return base::InvalidArgument(
          fmt::format("invalid field selector: unescaped character in value: {}", static_cast<int>(ch[0])));
    } else {
      out += ch;
    }
  }
  // The text ended right after a backslash, so there is nothing for it to escape.
  if (escaped) return base::InvalidArgument("invalid field selector: invalid escape sequence: \\");
  return out;
}

namespace {

base::Result<Selector> ParseSelectorWith(std::string_view text, const TransformFunc& fn) {
  std::vector<std::string_view> parts = SplitTerms(text);
  // Makes the result independent of the order written: "b=1,a=2" becomes "a=2,b=1". With several
  // bad terms, the error is therefore about the first in sorted order, not in the text.
  std::sort(parts.begin(), parts.end());
  std::vector<Selector> items;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    std::optional<Term> t = SplitTerm(part);
    if (!t) return base::InvalidArgument(fmt::format("invalid selector: '{}'; can't understand '{}'", text, part));
    UNICORV_ASSIGN_OR_RETURN(std::string value, UnescapeValue(t->value));
    items.push_back(t->op == "!=" ? Selector::NotHasTerm(std::string(t->field), std::move(value))
                                  : Selector::HasTerm(std::string(t->field), std::move(value)));
  }
  // A lone term is stored bare, in the same shape that SelectorFromSet gives a single entry, so
  // the two compare equal.
  if (items.size() == 1) return items[0].Transform(fn);
  return Selector::And(std::move(items)).Transform(fn);
}

}  // namespace

base::Result<Selector> ParseSelector(std::string_view text) {
  TransformFunc same = [](const std::string& f, const std::string& v) -> base::Result<std::pair<std::string, std::string>> {
    return std::make_pair(f, v);
  };
  return ParseSelectorWith(text, same);
}

Selector ParseSelectorOrDie(std::string_view text) {
  auto s = ParseSelector(text);
  // LogFatal ends the process, so value() is reached only after a successful parse.
  if (!s.ok()) base::LogFatal("{}", s.status().message());
  return std::move(s).value();
}

// Terms follow the map's key order, while ParseSelector sorts whole terms. For keys a and a.b the
// two orders differ, and so do the selectors under ==. An empty set gives a selector that matches
// everything.
Selector SelectorFromSet(const Set& s) {
  std::vector<Selector> items;
  for (const auto& [k, v] : s) items.push_back(Selector::HasTerm(k, v));
  if (items.size() == 1) return items[0];
  return Selector::And(std::move(items));
}

Selector AsSelector(const Set& s) { return SelectorFromSet(s); }

}  // namespace unicorv::machinery::fields
