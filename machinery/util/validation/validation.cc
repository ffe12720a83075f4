/*
 * Checks strings and numbers against naming and range rules and returns messages for the rules a
 * value breaks. The string checks share the byte classifiers and small scanners at the top, and
 * the message builders put the wording, pattern and examples together. A length failure does not
 * end a check, so one value can earn both a length and a shape message. IsQualifiedName splits its
 * input and hands the part before the slash to IsDNS1123Subdomain, while the other validators
 * judge the value as a whole.
 */
#include "machinery/util/validation/validation.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace unicorv::machinery::util::validation {
namespace {

constexpr std::string_view kSampleDomain = "example.com";

// These classifiers compare plain ASCII ranges, so the result does not depend on the locale, and
// bytes of multi-byte UTF-8 characters match none of them.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigitC(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsLower(c) || IsDigitC(c) || (c >= 'A' && c <= 'Z'); }
bool IsLowerAlnum(char c) { return IsLower(c) || IsDigitC(c); }

// first and last satisfy edge, the rest satisfy middle; non-empty.
template <typename Edge, typename Middle>
bool EdgesAndMiddle(std::string_view v, Edge edge_first, Edge edge_last, Middle middle) {
  // The empty check must come first, since front() and back() need at least one byte. A single
  // byte is both first and last, so it has to satisfy both edge tests.
  if (v.empty() || !edge_first(v.front()) || !edge_last(v.back())) return false;
  // Runs from the second byte to the last but one. For "a-b" only '-' is tested here; with one or
  // two bytes the loop does not run.
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (!middle(v[i])) return false;
  }
  return true;
}

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool MatchQualifiedNamePart(std::string_view v) {
  return EdgesAndMiddle(v, IsAlnum, IsAlnum,
                        [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// [a-z0-9]([-a-z0-9]*[a-z0-9])?
bool MatchDNS1123Label(std::string_view v) {
  return EdgesAndMiddle(v, IsLowerAlnum, IsLowerAlnum, [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

// labels joined by '.'
bool MatchDNS1123Subdomain(std::string_view v) {
  while (true) {
    // Without a dot, find gives npos and substr takes all that is left, which is the last label.
    // Empty labels fail in MatchDNS1123Label, so "a..b" is refused at its second piece and "a." at
    // the empty rest after the dot.
    size_t dot = v.find('.');
    if (!MatchDNS1123Label(v.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    v.remove_prefix(dot + 1);
  }
}

template <typename Pred>
bool AllOf(std::string_view v, Pred p) {
  // An empty view passes, so callers that need at least one byte test for that themselves.
  for (char c : v) {
    if (!p(c)) return false;
  }
  return true;
}

// The Fmt constants are only shown in messages and are not run as expressions. Each has a scanner
// that decides the result, so a pattern and its scanner must be changed together.
constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameErrMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";
constexpr std::string_view kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
constexpr std::string_view kLabelValueErrMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', "
    "and must start and end with an alphanumeric character";
constexpr std::string_view kDNS1123LabelFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kDNS1123LabelErrMsg =
    "a DNS-1123 label must consist of lower case alphanumeric characters or '-', and must start and "
    "end with an alphanumeric character";
constexpr std::string_view kDNS1123SubdomainFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kDNS1123SubdomainErrMsg =
    "a DNS-1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must "
    "start and end with an alphanumeric character";
constexpr std::string_view kDNS1035LabelFmt = "[a-z]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kDNS1035LabelErrMsg =
    "a DNS-1035 label must consist of lower case alphanumeric characters or '-', and must start and "
    "end with an alphanumeric character";
constexpr std::string_view kWildcardFmt =
    "\\*\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kWildcardErrMsg =
    "a wildcard DNS-1123 subdomain must start with '*.', followed by a valid DNS subdomain, which "
    "must consist of lower case alphanumeric characters, '-' or '.' and end with an alphanumeric "
    "character";
constexpr std::string_view kCIdentifierFmt = "[A-Za-z_][A-Za-z0-9_]*";
constexpr std::string_view kCIdentifierErrMsg =
    "a valid C identifier must start with alphabetic character or '_', followed by a string of "
    "alphanumeric characters or '_'";
constexpr std::string_view kPercentFmt = "[0-9]+%";
constexpr std::string_view kPercentErrMsg =
    "a valid percent string must be a numeric string followed by an ending '%'";
constexpr std::string_view kHTTPHeaderNameFmt = "[-A-Za-z0-9]+";
constexpr std::string_view kHTTPHeaderNameErrMsg =
    "a valid HTTP header must consist of alphanumeric characters or '-'";
constexpr std::string_view kConfigMapKeyFmt = "[-._a-zA-Z0-9]+";
constexpr std::string_view kConfigMapKeyErrMsg =
    "a valid config key must consist of alphanumeric characters, '-', '_' or '.'";

}  // namespace

std::string MaxLenError(int64_t length) { return fmt::format("must be no more than {} characters", length); }

std::string InclusiveRangeError(int64_t lo, int64_t hi) {
  return fmt::format("must be between {} and {}, inclusive", lo, hi);
}

std::string RegexError(std::string_view msg, std::string_view expression,
                       std::initializer_list<std::string_view> examples) {
  // With no examples the result reads "m (regex used for validation is 'x')". With examples a and
  // b it reads "m (e.g. 'a',  or 'b', regex used for validation is 'x')", where the comma and
  // space after each example also lead into the closing phrase.
  std::string out(msg);
  if (examples.size() == 0) {
    out += " (regex used for validation is '";
  } else {
    out += " (e.g. ";
    bool first = true;
    for (std::string_view e : examples) {
      if (!first) out += " or ";
      first = false;
      out += '\'';
      out += e;
      out += "', ";
    }
    out += "regex used for validation is '";
  }
  out += expression;
  out += "')";
  return out;
}

std::string EmptyError() { return "must be non-empty"; }

Messages& PrefixEach(Messages& msgs, std::string_view prefix) {
  for (auto& m : msgs) m.insert(0, prefix);
  return msgs;
}

// Accepts "name" or "prefix/name". Messages about the prefix come before those about the name, and
// both parts are checked even if the first one fails.
Messages IsQualifiedName(std::string_view value) {
  Messages errs;
  size_t slashes = 0;
  for (char c : value) slashes += c == '/';
  std::string_view name = value;
  // With two or more slashes there is no clear split into prefix and name, so "a/b/c" gets one
  // message about the whole form and no checks of its parts.
  if (slashes >= 2) {
    errs.push_back("a qualified name " + RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                   fmt::format(" with an optional DNS subdomain prefix and '/' (e.g. '{}/MyName')", kSampleDomain));
    return errs;
  }
  if (slashes == 1) {
    size_t slash = value.find('/');
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    // "/name" has a slash but nothing before it. That gets a message of its own in place of the
    // subdomain check, whereas a value with no slash has no prefix to judge.
    if (prefix.empty()) {
      errs.push_back("prefix part " + EmptyError());
    } else {
      Messages sub = IsDNS1123Subdomain(prefix);
      PrefixEach(sub, "prefix part ");
      errs.insert(errs.end(), sub.begin(), sub.end());
    }
  }
  // This is separate from the shape test below, and the scanner also refuses an empty name, so ""
  // yields two messages: non-empty first, then the pattern. A name of 64 letters yields only the
  // length message.
  if (name.empty()) {
    errs.push_back("name part " + EmptyError());
  } else if (name.size() > kQualifiedNameMaxLength) {
    errs.push_back("name part " + MaxLenError(kQualifiedNameMaxLength));
  }
  if (!MatchQualifiedNamePart(name)) {
    errs.push_back("name part " +
                   RegexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

Messages IsValidLabelValue(std::string_view value) {
  Messages errs;
  if (value.size() > kLabelValueMaxLength) errs.push_back(MaxLenError(kLabelValueMaxLength));
  // An empty label value is valid, but the shared scanner refuses empty input, so that case is
  // skipped here.
  if (!value.empty() && !MatchQualifiedNamePart(value)) {
    errs.push_back(RegexError(kLabelValueErrMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

Messages IsDNS1123Label(std::string_view value) {
  Messages errs;
  if (value.size() > kDNS1123LabelMaxLength) errs.push_back(MaxLenError(kDNS1123LabelMaxLength));
  // Length and shape are judged apart: 100 times 'a' gets just the length message, "A" just the
  // pattern message.
  if (!MatchDNS1123Label(value)) {
    errs.push_back(RegexError(kDNS1123LabelErrMsg, kDNS1123LabelFmt, {"my-name", "123-abc"}));
  }
  return errs;
}

Messages IsDNS1123Subdomain(std::string_view value) {
  Messages errs;
  // The limit applies to the whole name. Single labels are not held to 63 bytes here, so one label
  // of 100 letters passes.
  if (value.size() > kDNS1123SubdomainMaxLength) errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  if (!MatchDNS1123Subdomain(value)) {
    errs.push_back(RegexError(kDNS1123SubdomainErrMsg, kDNS1123SubdomainFmt, {kSampleDomain}));
  }
  return errs;
}

Messages IsDNS1035Label(std::string_view value) {
  Messages errs;
  if (value.size() > kDNS1035LabelMaxLength) errs.push_back(MaxLenError(kDNS1035LabelMaxLength));
  // The first byte must be a letter while the last may also be a digit, which is why the scanner
  // takes two edge tests: "abc-123" passes and "1abc" does not.
  if (!EdgesAndMiddle(value, IsLower, IsLowerAlnum, [](char c) { return IsLowerAlnum(c) || c == '-'; })) {
    errs.push_back(RegexError(kDNS1035LabelErrMsg, kDNS1035LabelFmt, {"my-name", "abc-123"}));
  }
  return errs;
}

Messages IsWildcardDNS1123Subdomain(std::string_view value) {
  Messages errs;
  // The leading "*." counts towards the limit, which leaves at most 251 bytes for the subdomain
  // after it.
  if (value.size() > kDNS1123SubdomainMaxLength) errs.push_back(MaxLenError(kDNS1123SubdomainMaxLength));
  // The star is accepted only as the whole first label, because the rest goes through the plain
  // subdomain scanner: "*.example.com" passes, "*.*.com" does not. The size test comes first, so
  // substr(2) is reached only when something follows the dot.
  bool ok = value.size() > 2 && value.substr(0, 2) == "*." && MatchDNS1123Subdomain(value.substr(2));
  if (!ok) {
    // The example list holds views that do not own their text, so this string must live until
    // RegexError has copied it.
    std::string example = "*." + std::string(kSampleDomain);
    errs.push_back(RegexError(kWildcardErrMsg, kWildcardFmt, {example}));
  }
  return errs;
}

Messages IsCIdentifier(std::string_view value) {
  auto first = [](char c) { return IsAlnum(c) && !IsDigitC(c); };
  // The empty test guards both value[0] and substr(1), which would be out of range otherwise. Only
  // the characters are judged, so a C keyword such as "int" passes.
  bool ok = !value.empty() && (first(value[0]) || value[0] == '_') &&
            AllOf(value.substr(1), [](char c) { return IsAlnum(c) || c == '_'; });
  if (ok) return {};
  return {RegexError(kCIdentifierErrMsg, kCIdentifierFmt, {"my_name", "MY_NAME", "MyName"})};
}

Messages IsValidPortNum(int64_t port) {
  // Both ends are allowed. Port 0 is refused.
  if (port >= 1 && port <= 65535) return {};
  return {InclusiveRangeError(1, 65535)};
}

Messages IsValidGroupID(int64_t gid) {
  // The upper bound is 2^31 - 1, the largest signed 32-bit value, although the parameter is 64
  // bits wide; 0 is allowed.
  if (gid >= 0 && gid <= 2147483647) return {};
  return {InclusiveRangeError(0, 2147483647)};
}

Messages IsValidUserID(int64_t uid) {
  if (uid >= 0 && uid <= 2147483647) return {};
  return {InclusiveRangeError(0, 2147483647)};
}

Messages IsValidPortName(std::string_view port) {
  // The checks are independent and add up in this order: "a--" is told about the consecutive
  // hyphens and then about the hyphen at its end.
  Messages errs;
  if (port.size() > kPortNameMaxLength) errs.push_back(MaxLenError(kPortNameMaxLength));
  if (port.empty() || !AllOf(port, [](char c) { return IsLowerAlnum(c) || c == '-'; })) {
    errs.push_back("must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)");
  }
  bool letter = false;
  for (char c : port) letter = letter || IsLower(c);
  if (!letter) errs.push_back("must contain at least one letter or number (a-z, 0-9)");
  if (port.find("--") != std::string_view::npos) errs.push_back("must not contain consecutive hyphens");
  // An empty name has no first or last byte to read and has already been reported above. A hyphen
  // at both ends still gives one message.
  if (!port.empty() && (port.front() == '-' || port.back() == '-')) {
    errs.push_back("must not begin or end with a hyphen");
  }
  return errs;
}

Messages IsValidIP(std::string_view value) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  std::string text(value);
  unsigned char buf[16];
  bool ok = text.find('\0') == std::string::npos &&
            (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1);
  if (ok) return {};
  return {"must be a valid IP address, (e.g. 10.9.8.7)"};
}

Messages IsValidPercent(std::string_view percent) {
  // Two bytes at least means one digit before the sign, so "%" alone fails. The number has no
  // upper bound, and "250%" passes.
  bool ok = percent.size() >= 2 && percent.back() == '%' &&
            AllOf(percent.substr(0, percent.size() - 1), IsDigitC);
  if (ok) return {};
  return {RegexError(kPercentErrMsg, kPercentFmt, {"1%", "93%"})};
}

Messages IsHTTPHeaderName(std::string_view value) {
  if (!value.empty() && AllOf(value, [](char c) { return IsAlnum(c) || c == '-'; })) return {};
  return {RegexError(kHTTPHeaderNameErrMsg, kHTTPHeaderNameFmt, {"X-Header-Name"})};
}

Messages IsConfigMapKey(std::string_view value) {
  Messages errs;
  if (value.size() > kConfigMapKeyMaxLength) errs.push_back(MaxLenError(kConfigMapKeyMaxLength));
  // AllOf accepts an empty view, so emptiness has to be tested separately.
  if (value.empty() ||
      !AllOf(value, [](char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; })) {
    errs.push_back(RegexError(kConfigMapKeyErrMsg, kConfigMapKeyFmt, {"key.name", "KEY_NAME", "key-name"}));
  }
  // Dots are allowed characters, so these names get past the scanner and need their own rules. The
  // exact ".." is tested before the prefix because it would match that as well; the chain adds at
  // most one message. ".a" is valid.
  if (value == ".") {
    errs.push_back("must not be '.'");
  } else if (value == "..") {
    errs.push_back("must not be '..'");
  } else if (value.size() >= 2 && value.substr(0, 2) == "..") {
    errs.push_back("must not start with '..'");
  }
  return errs;
}

}  // namespace unicorv::machinery::util::validation
