/*
 * Parses and prints the peer layer's identifiers and URL lists, and does the set operations that
 * need more than one lookup. Configuration text goes through NewURLsMap, which groups the URLs by
 * name and hands each group to NewURLs for checking and sorting. Since map output is sorted too,
 * the same setting written in another order prints alike. The parsing functions return the first
 * error they meet and no partial result.
 */
#include "hoard/pkg/types/types.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings/text.h"

namespace unicorv::hoard::types {
namespace {

using base::strings::TrimSpace;

}  // namespace

std::string ID::String() const { return fmt::format("{:x}", value); }

base::Result<ID> IDFromString(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return base::InvalidArgument(fmt::format("parsing {}: {}", Quote(s), why));
  };
  if (s.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return fail("invalid syntax");
    }
    // A non-zero top digit would be shifted out by the next one: in "10000000000000000", 17
    // digits, v is 1 << 60 when the last digit arrives. Leading zeros do not trip this. The scan
    // goes on, so a bad character further along still reports invalid syntax.
    if (v >> 60) overflow = true;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  if (overflow) return fail("value out of range");
  return ID(v);
}

void Sort(IDSlice& ids) { std::sort(ids.begin(), ids.end()); }
void Sort(Uint64Slice& values) { std::sort(values.begin(), values.end()); }

std::string URLs::String() const {
  std::string out;
  for (size_t i = 0; i < urls_.size(); ++i) {
    if (i) out += ",";
    out += urls_[i].String();
  }
  return out;
}

std::vector<std::string> URLs::StringSlice() const {
  std::vector<std::string> out;
  for (const auto& u : urls_) out.push_back(u.String());
  return out;
}

void URLs::Sort() {
  std::stable_sort(urls_.begin(), urls_.end(),
                   [](const URL& a, const URL& b) { return a.String() < b.String(); });
}

base::Result<URLs> NewURLs(const std::vector<std::string>& texts) {
  if (texts.empty()) return base::InvalidArgument("no valid URLs given");
  std::vector<URL> out;
  for (const auto& raw : texts) {
    std::string text(TrimSpace(raw));
    UNICORV_ASSIGN_OR_RETURN(URL u, ParseURL(text));
    if (u.Scheme != "http" && u.Scheme != "https" && u.Scheme != "unix" && u.Scheme != "unixs") {
      return base::InvalidArgument("URL scheme must be http, https, unix, or unixs: " + text);
    }
    std::string host, port;
    // The split parts are dropped; only whether the split succeeds matters.
    if (!SplitHostPort(u.Host, &host, &port).ok()) {
      return base::InvalidArgument("URL address does not have the form \"host:port\": " + text);
    }
    if (!u.Path.empty()) return base::InvalidArgument("URL must not contain a path: " + text);
    out.push_back(std::move(u));
  }
  URLs urls(std::move(out));
  urls.Sort();
  return urls;
}

std::string URLsMap::String() const {
  std::vector<std::string> pairs;
  for (const auto& [name, urls] : map_) {
    for (const auto& u : urls) pairs.push_back(name + "=" + u.String());
  }
  // Whole pairs can sort differently from names: the map puts "a" before "a-b", but "a-b=" comes
  // before "a=" because '-' is below '='.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ",";
    out += pairs[i];
  }
  return out;
}

std::vector<std::string> URLsMap::URLs() const {
  std::vector<std::string> out;
  for (const auto& [name, urls] : map_) {
    for (const auto& u : urls) out.push_back(u.String());
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<URLsMap> NewURLsMap(std::string_view text) {
  std::map<std::string, std::vector<std::string>> texts;
  size_t i = 0;
  // After a trailing comma i equals the size, which gives one last empty piece; j + 1 then passes
  // the size and ends the loop.
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = text.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    // Only the first "=" splits, so a URL may hold more of them. Without one, the whole piece is
    // the name and the empty URL makes NewURLs fail.
    size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string url = eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1));
    texts[name].push_back(std::move(url));
  }
  URLsMap m;
  for (const auto& [name, list] : texts) {
    UNICORV_ASSIGN_OR_RETURN(auto urls, NewURLs(list));
    m.Items()[name] = std::move(urls);
  }
  return m;
}

bool UnsafeSet::ContainsAll(const std::vector<std::string>& values) const {
  for (const auto& v : values) {
    if (!Contains(v)) return false;
  }
  return true;
}

bool UnsafeSet::Equals(const Set& other) const {
  // A hash set's order can differ between equal sets, so both lists are sorted before they are
  // compared.
  auto a = Values();
  auto b = other.Values();
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

std::unique_ptr<Set> UnsafeSet::Sub(const Set& other) const {
  auto out = std::make_unique<UnsafeSet>(*this);
  for (const auto& v : other.Values()) out->Remove(v);
  return out;
}

std::unique_ptr<UnsafeSet> NewUnsafeSet(const std::vector<std::string>& values) {
  return std::make_unique<UnsafeSet>(values);
}

}  // namespace unicorv::hoard::types
