/*
 * Converts YAML text to a Value, and on to JSON, in stages. The raw text is checked for size and
 * nesting, yaml-cpp parses it into nodes, and one Converter walks those nodes recursively while
 * counting down a shared output budget. Plain scalars are given a type from their spelling, and
 * that same resolver answers whether a text can be written without quotes. Parser exceptions end
 * here as status errors.
 */
#include "machinery/reflect/yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "machinery/reflect/json_io.h"

namespace unicorv::machinery::reflect {
namespace {

// A conservative bound of the nesting depth of the raw text: flow brackets
// outside quotes and comments, plus, per line, the indentation and the block
// indicators ("- ", "? ", ": ") that open a collection on the same line.
size_t DepthBound(std::string_view s) {
  // flow carries over from line to line, while line_depth starts again on each. Columns are
  // counted rather than levels, so the result runs high: "- - x" gives 4 for two nested sequences,
  // and a line indented by 501 spaces is refused under the default limit.
  size_t flow = 0, max = 0;
  size_t i = 0, n = s.size();
  while (i < n) {
    // Start of a line: indentation and leading block indicators.
    size_t line_depth = 0;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) { ++i; ++line_depth; }
    while (i + 1 < n && (s[i] == '-' || s[i] == '?' || s[i] == ':') && (s[i + 1] == ' ' || s[i + 1] == '\t')) {
      i += 2;
      line_depth += 2;
      while (i < n && (s[i] == ' ' || s[i] == '\t')) { ++i; ++line_depth; }
    }
    max = std::max(max, line_depth + flow);
    // The rest of the line.
    char quote = 0;
    while (i < n && s[i] != '\n') {
      char c = s[i];
      if (quote) {
        // Skips an escaped character, so that the \" inside a double-quoted text does not end it
        // early and expose later brackets to the count. Single quotes need no such case: a doubled
        // '' closes and reopens at once.
        if (c == '\\' && quote == '"' && i + 1 < n) { i += 2; continue; }
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
        while (i < n && s[i] != '\n') ++i;
        break;
      } else if (c == '[' || c == '{') {
        ++flow;
        max = std::max(max, line_depth + flow);
      } else if ((c == ']' || c == '}') && flow > 0) {
        // The flow > 0 test above keeps a stray closing bracket from wrapping the unsigned counter
        // round to a huge depth.
        --flow;
      } else if ((c == ':' || c == '-') && i + 1 < n && s[i + 1] == ' ') {
        // "a: b: c" or "- - x" after text still opens levels in some forms.
        ++line_depth;
        max = std::max(max, line_depth + flow);
      }
      ++i;
    }
    ++i;
  }
  return max;
}

bool IsNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Returns 1 for true, 0 for false and -1 for neither. Only the listed spellings match, so "yEs"
// stays a text.
int BoolWord(std::string_view s) {
  static const char* kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
  static const char* kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
  for (const char* w : kTrue) if (s == w) return 1;
  for (const char* w : kFalse) if (s == w) return 0;
  return -1;
}

// Returns false, with *out untouched, unless the whole text is an integer; the caller then tries a
// float. Underscores are dropped first, so "1_000" is 1000.
bool ParseYamlInt(std::string_view s, Value* out) {
  std::string t;
  for (char c : s) if (c != '_') t.push_back(c);
  if (t.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') { neg = t[0] == '-'; i = 1; }
  int base = 10;
  // The lettered prefixes are tested before the bare leading zero, which would otherwise claim
  // them as octal. "0x1F" is 31 and "010" is 8, while "08" fails because 8 is no octal digit. A
  // lone "0" stays decimal.
  if (t.size() - i > 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) { base = 16; i += 2; }
  else if (t.size() - i > 2 && t[i] == '0' && (t[i + 1] == 'b' || t[i + 1] == 'B')) { base = 2; i += 2; }
  else if (t.size() - i > 2 && t[i] == '0' && (t[i + 1] == 'o' || t[i + 1] == 'O')) { base = 8; i += 2; }
  else if (t.size() - i > 1 && t[i] == '0') { base = 8; i += 1; }
  if (i >= t.size()) return false;
  uint64_t mag;
  auto r = std::from_chars(t.data() + i, t.data() + t.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  // The magnitude is unsigned so that -9223372036854775808 fits: its magnitude is one more than
  // the int64 maximum, and 0 - mag wraps to the right bit pattern. Positive values above that
  // maximum are kept as uint64.
  if (neg) {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    *out = Value(static_cast<int64_t>(0 - mag));
  } else if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = Value(static_cast<int64_t>(mag));
  } else {
    *out = Value(mag);
  }
  return true;
}

bool ParseYamlFloat(std::string_view s, Value* out) {
  std::string t;
  for (char c : s) if (c != '_') t.push_back(c);
  std::string_view v = t;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) { neg = v[0] == '-'; v.remove_prefix(1); }
  if (v == ".inf" || v == ".Inf" || v == ".INF") {
    *out = Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") { *out = Value(std::nan("")); return true; }
  if (v.empty()) return false;
  double d;
  if (!ParseDecimalDouble(v, &d)) return false;
  *out = Value(neg ? -d : d);
  return true;
}

// The order decides the type: null, boolean, integer, float, then text. Integers come before
// floats so that "10" does not become a double. Empty text counts as null, which also makes s[0]
// below valid. The first-character test keeps words such as "nan" or "inf" away from the number
// parsers.
Value ResolvePlain(const std::string& s) {
  if (IsNullWord(s)) return Value();
  int b = BoolWord(s);
  if (b >= 0) return Value(b == 1);
  char c = s[0];
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
    Value v;
    if (ParseYamlInt(s, &v)) return v;
    if (ParseYamlFloat(s, &v)) return v;
  }
  return Value(s);
}

// Holds the state of one conversion. budget and nodes run across the whole recursion, so a new
// document needs a new Converter. An aliased node is charged again at every visit, since each
// visit builds another copy.
struct Converter {
  const YamlLimits& limits;
  size_t budget;  // JSON bytes still allowed
  size_t input_bytes;
  size_t nodes = 0;

  // Charges `bytes` of output before it is built.
  base::Status Charge(size_t bytes) {
    if (bytes > budget) {
      return base::ResourceExhausted("yaml: document of " + std::to_string(input_bytes) +
                                     " bytes expands past the limit of " +
                                     std::to_string(YamlExpansionBudget(input_bytes, limits)) +
                                     " bytes (aliases and merge keys expanded)");
    }
    budget -= bytes;
    return base::OkStatus();
  }

  base::Status Convert(const YAML::Node& n, Value* out, size_t depth) {
    if (++nodes > limits.max_nodes) {
      return base::ResourceExhausted("yaml: document expands to more than " + std::to_string(limits.max_nodes) +
                                     " values");
    }
    // A scalar's text with its quotes and separator, a collection's brackets.
    UNICORV_RETURN_IF_ERROR(Charge(n.IsScalar() ? n.Scalar().size() + 3 : 2));
    // Checked again although the raw text passed DepthBound, because aliases add nesting the text
    // does not show: with x as &x [[1]], the text [*x] is three levels deep.
    if (depth > limits.max_depth) {
      return base::InvalidArgument("yaml: nesting deeper than " + std::to_string(limits.max_depth) + " levels");
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        *out = Value();
        return base::OkStatus();
      case YAML::NodeType::Scalar: {
        // yaml-cpp tags quoted scalars "!" and plain ones "?". So "5" in quotes stays a text and a
        // bare 5 becomes an integer, while a standard tag other than str resolves even quoted
        // text: !!int "7" gives 7. Scalars with other tags keep their text.
        const std::string& tag = n.Tag();
        if (tag == "!" || tag == "tag:yaml.org,2002:str") *out = Value(n.Scalar());
        else if (tag == "?" || tag.rfind("tag:yaml.org,2002:", 0) == 0) *out = ResolvePlain(n.Scalar());
        else *out = Value(n.Scalar());
        return base::OkStatus();
      }
      case YAML::NodeType::Sequence: {
        ValueList l;
        l.reserve(n.size());
        for (const auto& e : n) {
          l.emplace_back();
          UNICORV_RETURN_IF_ERROR(Convert(e, &l.back(), depth + 1));
        }
        *out = Value(std::move(l));
        return base::OkStatus();
      }
      case YAML::NodeType::Map: {
        ValueMap m;
        std::vector<Value> merges;
        for (const auto& kv : n) {
          Value key;
          UNICORV_RETURN_IF_ERROR(Convert(kv.first, &key, depth + 1));
          // Only a plain << is a merge; a quoted one has the tag "!" and is an ordinary key.
          if (kv.first.IsScalar() && kv.first.Tag() == "?" && kv.first.Scalar() == "<<") {
            merges.emplace_back();
            UNICORV_RETURN_IF_ERROR(Convert(kv.second, &merges.back(), depth + 1));
            continue;
          }
          std::string k;
          UNICORV_RETURN_IF_ERROR(KeyText(key, &k));
          // Keys meet as text, so 1 and "1" share a slot, and the later entry replaces the
          // earlier.
          Value& slot = m[k];
          UNICORV_RETURN_IF_ERROR(Convert(kv.second, &slot, depth + 1));
        }
        // Merges wait until every explicit member is in, and emplace never overwrites. An explicit
        // key therefore wins even when written before or after the <<, and among several merged
        // maps the first to supply a key wins.
        for (const Value& mv : merges) {
          if (mv.is_map()) {
            for (const auto& [k, v] : mv.as_map()) m.emplace(k, v);
          } else if (mv.is_list()) {
            for (const Value& e : mv.as_list()) {
              if (!e.is_map()) return base::InvalidArgument("yaml: map merge requires a map or a sequence of maps");
              for (const auto& [k, v] : e.as_map()) m.emplace(k, v);
            }
          } else {
            return base::InvalidArgument("yaml: map merge requires a map or a sequence of maps");
          }
        }
        *out = Value(std::move(m));
        return base::OkStatus();
      }
    }
    return base::Internal("yaml: unknown node type");
  }

  // Gives a resolved key its JSON member name. The key has already been through ResolvePlain, so a
  // bare y becomes "true". Lists and maps are refused as keys.
  static base::Status KeyText(const Value& key, std::string* k) {
    switch (key.type()) {
      case Value::Type::kString: *k = key.as_string(); return base::OkStatus();
      case Value::Type::kNull: *k = "null"; return base::OkStatus();
      case Value::Type::kBool: *k = key.as_bool() ? "true" : "false"; return base::OkStatus();
      case Value::Type::kInt: *k = std::to_string(key.as_int()); return base::OkStatus();
      case Value::Type::kUint: *k = std::to_string(key.as_uint()); return base::OkStatus();
      case Value::Type::kDouble: *k = FormatJsonDouble(key.as_double()); return base::OkStatus();
      default: return base::InvalidArgument("yaml: unsupported map key of type " + std::string(ValueTypeName(key.type())));
    }
  }
};

}  // namespace

size_t YamlExpansionBudget(size_t input_bytes, const YamlLimits& limits) {
  // Comparing by division avoids overflow in the product, and the inner max avoids dividing by
  // zero. With the defaults, 1000 bytes scale to 4000 and are raised to 65536, 1 MiB gets 4 MiB,
  // and anything above 8 MiB gets the full 32 MiB.
  size_t scaled = input_bytes > limits.max_bytes / std::max<size_t>(limits.expansion_factor, 1)
                      ? limits.max_bytes
                      : input_bytes * limits.expansion_factor;
  return std::min(limits.max_bytes, std::max(scaled, limits.min_expansion_bytes));
}

base::Status YamlToValue(std::string_view yaml, Value* out, const YamlLimits& limits) {
  if (yaml.size() > limits.max_bytes) {
    return base::ResourceExhausted("yaml: input of " + std::to_string(yaml.size()) + " bytes exceeds the limit of " +
                                   std::to_string(limits.max_bytes));
  }
  // Must come before YAML::Load, whose recursion would already have used the stack by the time
  // Convert could check the depth.
  if (DepthBound(yaml) > limits.max_depth) {
    return base::InvalidArgument("yaml: nesting deeper than " + std::to_string(limits.max_depth) + " levels");
  }
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    Converter c{limits, YamlExpansionBudget(yaml.size(), limits), yaml.size()};
    return c.Convert(doc, out, 0);
  } catch (const YAML::Exception& e) {
    // The position and the parser's own words; the few messages that go on
    // to quote the input (an escape, a version, a key) lose that part.
    std::string msg = e.msg.substr(0, e.msg.find(": "));
    // Marks count from zero, hence the + 1 for line and column below. This handler must precede
    // the one for std::exception, a base of YAML::Exception.
    if (e.mark.is_null()) return base::InvalidArgument("yaml: " + msg);
    return base::InvalidArgument("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                                 std::to_string(e.mark.column + 1) + ": " + msg);
  } catch (const std::exception& e) {
    return base::InvalidArgument(std::string("yaml: ") + e.what());
  }
}

// Uses the reader's own resolver, so writer and reader cannot disagree: "yes" and "010" give
// false, "abc" gives true.
bool PlainScalarIsText(std::string_view s) { return ResolvePlain(std::string(s)).is_string(); }

// *json is cleared only after the conversion succeeds, so bad YAML leaves it as it was. A .inf or
// .nan converts to a Value but fails in the writing step.
base::Status YamlToJson(std::string_view yaml, std::string* json, const YamlLimits& limits) {
  Value v;
  UNICORV_RETURN_IF_ERROR(YamlToValue(yaml, &v, limits));
  json->clear();
  JsonWriter w(json);
  return WriteJsonValue(v, w).WithContext("yaml: converting to JSON");
}

}  // namespace unicorv::machinery::reflect
