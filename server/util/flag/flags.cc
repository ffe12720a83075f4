/*
 * Parses and prints flag values made of several parts: key=value maps, certificate pairs with
 * optional names, and lists of such pairs. The map and list types write through a pointer to
 * storage owned by the caller, which must outlive them.
 */
#include "server/util/flag/flags.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings/text.h"

namespace unicorv::server::util::flag {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

}  // namespace

base::Status ConfigurationMap::Set(std::string_view value) {
  for (auto piece : base::strings::Split(value, ',')) {
    // Skips only truly empty pieces: in "  ,x=1" the blank first piece passes and is stored under
    // an empty key.
    if (piece.empty()) continue;
    // Splits at the first '=', so "x=y=z" gives key "x" and value "y=z".
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      (*m_)[Trimmed(piece)] = "";
    } else {
      (*m_)[Trimmed(piece.substr(0, eq))] = Trimmed(piece.substr(eq + 1));
    }
  }
  return base::OkStatus();
}

std::string ConfigurationMap::String() const {
  std::vector<std::string> pairs;
  for (const auto& [k, v] : *m_) pairs.push_back(k + "=" + v);
  // The items sort as whole texts: "a-b=2" comes before "a=1" though "a"
  // comes before "a-b" as a key.
  std::sort(pairs.begin(), pairs.end());
  return fmt::format("{}", fmt::join(pairs, ","));
}

base::Status NamedCertKey::Set(std::string_view value) {
  std::string_view files = value;
  // The first colon ends the file part, so the file paths themselves cannot contain one.
  auto colon = value.find(':');
  if (colon != std::string_view::npos) {
    std::string names = Trimmed(value.substr(colon + 1));
    if (names.empty()) return base::InvalidArgument("empty names list is not allowed");
    Names.clear();
    for (auto n : base::strings::Split(names, ',')) Names.push_back(Trimmed(n));
    files = value.substr(0, colon);
  } else {
    Names.clear();
  }
  std::string f = Trimmed(files);
  auto parts = base::strings::Split(f, ',');
  if (parts.size() != 2) return base::InvalidArgument("expected comma separated certificate and key file paths");
  CertFile = Trimmed(parts[0]);
  KeyFile = Trimmed(parts[1]);
  return base::OkStatus();
}

std::string NamedCertKey::String() const {
  std::string s = CertFile + "," + KeyFile;
  // The colon is left out when there are no names, because Set refuses a colon with nothing after
  // it.
  if (!Names.empty()) s += ":" + fmt::format("{}", fmt::join(Names, ","));
  return s;
}

base::Status NamedCertKeyArray::Set(std::string_view value) {
  // Parsing into a local first means a bad value leaves both the list and changed_ as they were,
  // so the defaults survive until a value parses.
  NamedCertKey nkc;
  if (auto st = nkc.Set(value); !st.ok()) return st;
  if (!changed_) {
    *value_ = {std::move(nkc)};
    changed_ = true;
  } else {
    value_->push_back(std::move(nkc));
  }
  return base::OkStatus();
}

std::string NamedCertKeyArray::String() const {
  std::vector<std::string> parts;
  for (const auto& n : *value_) parts.push_back(n.String());
  // Entries contain commas themselves, hence the semicolon between them.
  return "[" + fmt::format("{}", fmt::join(parts, ";")) + "]";
}

}  // namespace unicorv::server::util::flag
