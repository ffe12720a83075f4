/*
 * Turns INI-style text into flat lists of variables and section headers, each entry with its line
 * number. A single pass, Parse, serves both ParseGcfg and GcfgSections, so they accept and reject
 * the same texts. UnknownGcfgSections filters the headers against an allowed set, and
 * CheckGcfgSections makes an error of the first one left. Values stay text until a caller asks
 * GcfgBool to read one.
 */
#include "pkg/cloudprovider/gcfg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strings/quote.h"

namespace unicorv::pkg::cloudprovider {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns a view into the caller's text, not a copy, so that text must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsName(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Section names may also be written with "_" where a provider's record
// has one ("[Mesos_Cloud]" for "mesos-cloud").
bool IsSectionName(std::string_view s) {
  // Only this copy gets dashes; Parse stores the name with its "_". A leading "_" becomes "-" and
  // fails, since a name must begin with a letter.
  std::string dashed(s);
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  return IsName(dashed);
}

// The value after "=": quoted parts unescaped, comments cut, outer blanks
// dropped (blanks inside quotes kept).
base::Result<std::string> Value(std::string_view raw, int line) {
  std::string out;
  bool quoted = false;
  // Blanks after the last quoted or escaped character may go, those before it may not. For "a " in
  // quotes followed by two blanks and a comment, keep is 2 and out grows to 4, then is trimmed
  // back to 2.
  size_t keep = 0;  // length of out that must not be trimmed
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!quoted && (c == ';' || c == '#')) break;
    // A quote mark switches the mode and is not copied, so quoted and plain parts may mix: a"b"c
    // gives abc.
    if (c == '"') {
      quoted = !quoted;
      keep = out.size();
      continue;
    }
    if (c == '\\') {
      // Steps onto the escaped character; a backslash in last place has none. Escapes count
      // outside quotes as well.
      if (++i == raw.size()) return base::InvalidArgument(fmt::format("line {}: escape at end of line", line));
      switch (raw[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: return base::InvalidArgument(fmt::format("line {}: unknown escape \\{}", line, raw[i]));
      }
      keep = out.size();
      continue;
    }
    out += c;
    if (quoted) keep = out.size();
  }
  // One line is seen at a time, so a quoted value cannot run on to the next.
  if (quoted) return base::InvalidArgument(fmt::format("line {}: unterminated quote", line));
  while (out.size() > keep && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// The second word of a section header: the text between its quotes with
// \" and \\ undone, or the words as written when they are not quoted.
std::string Subsection(std::string_view rest) {
  rest = Trim(rest);
  // A lone quote mark is both front and back, hence the length check.
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::string(rest);
  std::string out;
  for (size_t i = 1; i + 1 < rest.size(); ++i) {
    // Any escaped character is taken as it is, so \n gives a plain n here, unlike in a value. The
    // bound stops the skip from landing on the closing quote.
    if (rest[i] == '\\' && i + 2 < rest.size()) ++i;
    out += rest[i];
  }
  return out;
}

// Collects variables, and headers too when sections is not null. The first syntax error ends the
// pass and is returned instead of the list.
base::Result<std::vector<GcfgVar>> Parse(std::string_view text, std::vector<GcfgSection>* sections) {
  std::vector<GcfgVar> vars;
  std::string section, subsection;
  bool have_section = false;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The npos case is needed: npos + 1 wraps to 0, and the last line would be read again without
    // end. A final newline adds no extra line.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    // Also removes the carriage return of a line ending in \r\n.
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return base::InvalidArgument(fmt::format("line {}: unclosed section", line_no));
      std::string_view rest = Trim(line.substr(close + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
        return base::InvalidArgument(fmt::format("line {}: text after section header", line_no));
      }
      std::string_view head = Trim(line.substr(1, close - 1));
      const size_t blank = head.find_first_of(" \t");
      std::string_view name = head.substr(0, blank);
      if (!IsSectionName(name)) return base::InvalidArgument(fmt::format("line {}: bad section name", line_no));
      section = Lower(name);
      // Replaced at each header, so a plain [global] after [global "x"] does not inherit "x". Its
      // case is kept, while the section name is lowered.
      subsection = blank == std::string_view::npos ? "" : Subsection(head.substr(blank));
      have_section = true;
      if (sections) sections->push_back({section, subsection, line_no});
      continue;
    }
    if (!have_section) return base::InvalidArgument(fmt::format("line {}: variable outside a section", line_no));
    size_t eq = line.find('=');
    GcfgVar v;
    v.section = section;
    v.subsection = subsection;
    v.line = line_no;
    std::string_view name = Trim(line.substr(0, eq));
    if (eq == std::string_view::npos) {
      // Without "=" the name is the whole line, so a trailing comment has to be cut here;
      // otherwise Value cuts it.
      name = Trim(name.substr(0, name.find_first_of(";#")));
      v.bare = true;
    } else {
      UNICORV_ASSIGN_OR_RETURN(v.value, Value(line.substr(eq + 1), line_no));
    }
    // Checked for both forms, so a line such as "= v" fails on its empty name.
    if (!IsName(name)) return base::InvalidArgument(fmt::format("line {}: bad variable name", line_no));
    v.name = Lower(name);
    vars.push_back(std::move(v));
  }
  return vars;
}

}  // namespace

base::Result<std::vector<GcfgVar>> ParseGcfg(std::string_view text) { return Parse(text, nullptr); }

base::Result<std::vector<GcfgSection>> GcfgSections(std::string_view text) {
  std::vector<GcfgSection> sections;
  // The variables are thrown away, but a syntax error in one of them still fails the call.
  UNICORV_RETURN_IF_ERROR(Parse(text, &sections).status());
  return sections;
}

base::Result<std::vector<GcfgSection>> UnknownGcfgSections(std::string_view text,
                                                           std::initializer_list<std::string_view> allowed) {
  UNICORV_ASSIGN_OR_RETURN(auto sections, GcfgSections(text));
  // The order of the remaining headers is kept, which lets CheckGcfgSections report the earliest.
  std::erase_if(sections, [&](const GcfgSection& s) {
    return s.subsection.empty() && std::find(allowed.begin(), allowed.end(), s.name) != allowed.end();
  });
  return sections;
}

base::Status CheckGcfgSections(std::string_view text, std::initializer_list<std::string_view> allowed) {
  UNICORV_ASSIGN_OR_RETURN(auto unknown, UnknownGcfgSections(text, allowed));
  if (unknown.empty()) return base::OkStatus();
  const GcfgSection& s = unknown.front();
  // The name is tested first: an unknown section with a subsection is reported as an invalid
  // section, and the message below means a known name.
  if (std::find(allowed.begin(), allowed.end(), s.name) == allowed.end()) {
    return base::InvalidArgument(fmt::format("line {}: invalid section {}", s.line, base::strings::Quote(s.name)));
  }
  return base::InvalidArgument(fmt::format("line {}: invalid subsection {} of section {}", s.line,
                                           base::strings::Quote(s.subsection), base::strings::Quote(s.name)));
}

std::string QuotedGcfgSection(const GcfgSection& s) {
  if (s.subsection.empty()) return base::strings::Quote(s.name);
  return fmt::format("{} {}", base::strings::Quote(s.name), base::strings::Quote(s.subsection));
}

base::Result<bool> GcfgBool(const GcfgVar& v) {
  // Must come before the value is read, since a bare variable's value is empty and would be
  // refused. "k =" is not bare and fails.
  if (v.bare) return true;
  std::string s = Lower(v.value);
  if (s == "true" || s == "yes" || s == "on" || s == "1") return true;
  if (s == "false" || s == "no" || s == "off" || s == "0") return false;
  return base::InvalidArgument(fmt::format("line {}: {} is not a boolean: {}", v.line, v.name, v.value));
}

}  // namespace unicorv::pkg::cloudprovider
