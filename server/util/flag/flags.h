// Value types for command-line flags whose values are not plain scalars,
// each with the parser's three operations: Set (one occurrence of the flag),
// String (the current value, shown as the help's default) and Type.
//
// Thread safety: values are set while the command line is parsed, then only read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::server::util::flag {

// "a=1,b=2": each occurrence adds to the map; a later key wins.
class ConfigurationMap {
 public:
  explicit ConfigurationMap(std::map<std::string, std::string>* m) : m_(m) {}
  base::Status Set(std::string_view value);
  std::string String() const;
  static std::string_view Type() { return "mapStringString"; }

 private:
  std::map<std::string, std::string>* m_;
};

// "cert.crt,cert.key[:name1,name2]".
struct NamedCertKey {
  std::vector<std::string> Names;
  std::string CertFile, KeyFile;

  base::Status Set(std::string_view value);
  std::string String() const;
  static std::string_view Type() { return "namedCertKey"; }
  bool operator==(const NamedCertKey&) const = default;
};

// Repeated NamedCertKey flags: the first occurrence replaces the defaults,
// later ones append.
class NamedCertKeyArray {
 public:
  explicit NamedCertKeyArray(std::vector<NamedCertKey>* value) : value_(value) {}
  base::Status Set(std::string_view value);
  std::string String() const;
  static std::string_view Type() { return "namedCertKey"; }

 private:
  std::vector<NamedCertKey>* value_;
  bool changed_ = false;
};

// A string that remembers whether the command line set it.
class StringFlag {
 public:
  void Default(std::string value) { value_ = std::move(value); }
  base::Status Set(std::string_view value) {
    value_ = std::string(value);
    provided_ = true;
    return base::OkStatus();
  }
  const std::string& String() const { return value_; }
  const std::string& Value() const { return value_; }
  bool Provided() const { return provided_; }
  static std::string_view Type() { return "string"; }

 private:
  bool provided_ = false;
  std::string value_;
};

}  // namespace unicorv::server::util::flag
