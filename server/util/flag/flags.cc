#include "server/util/flag/flags.h"

#include <fmt/format.h>


namespace unicorv::server::util::flag {
namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

base::Status ConfigurationMap::Set(std::string_view value) {
  for (auto piece : SplitAll(value, ',')) {
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      (*m_)[Trim(piece)] = "";
    } else {
      (*m_)[Trim(piece.substr(0, eq))] = Trim(piece.substr(eq + 1));
    }
  }
  return base::OkStatus();
}

std::string ConfigurationMap::String() const {
  std::vector<std::string> pairs;
  for (const auto& [k, v] : *m_) pairs.push_back(k + "=" + v);
  return fmt::format("{}", fmt::join(pairs, ","));
}

base::Status NamedCertKey::Set(std::string_view value) {
  std::string_view files = value;
  auto colon = value.find(':');
  if (colon != std::string_view::npos) {
    std::string names = Trim(value.substr(colon + 1));
    if (names.empty()) return base::InvalidArgument("empty names list is not allowed");
    Names.clear();
    for (auto n : SplitAll(names, ',')) Names.push_back(Trim(n));
    files = value.substr(0, colon);
  } else {
    Names.clear();
  }
  std::string f = Trim(files);
  auto parts = SplitAll(f, ',');
  if (parts.size() != 2) return base::InvalidArgument("expected comma separated certificate and key file paths");
  CertFile = Trim(parts[0]);
  KeyFile = Trim(parts[1]);
  return base::OkStatus();
}

std::string NamedCertKey::String() const {
  std::string s = CertFile + "," + KeyFile;
  if (!Names.empty()) s += ":" + fmt::format("{}", fmt::join(Names, ","));
  return s;
}

base::Status NamedCertKeyArray::Set(std::string_view value) {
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
  return "[" + fmt::format("{}", fmt::join(parts, ";")) + "]";
}

}  // namespace unicorv::server::util::flag
