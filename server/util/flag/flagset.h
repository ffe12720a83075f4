// A set of named command-line flags, each bound to a field: the option
// records register into it (AddFlags), a parser or the launcher sets values
// by name, and the help shows each flag's default (the bound field's value
// when it was registered).
//
// Thread safety: filled and set while the process starts, on one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::server::util::flag {

struct FlagValue {
  std::function<base::Status(std::string_view)> set;
  std::function<std::string()> string;
  std::string type;
};

struct Flag {
  std::string name, help, default_value, type;
  std::string deprecated;  // non-empty: the notice printed when it is used
  FlagValue value;
};

class FlagSet {
 public:
  // A flag registered twice is a programming error and ends the process.
  void Var(FlagValue value, const std::string& name, std::string help);
  void String(std::string* p, const std::string& name, std::string help);
  void StringSlice(std::vector<std::string>* p, const std::string& name, std::string help);
  void Int(int* p, const std::string& name, std::string help);
  void Bool(bool* p, const std::string& name, std::string help);
  // Marks a registered flag deprecated; false when it is unknown.
  bool MarkDeprecated(const std::string& name, std::string notice);

  const Flag* Lookup(std::string_view name) const;
  // Sets the flag from its text; fails for an unknown flag or a bad value.
  base::Status Set(std::string_view name, std::string_view value);
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace unicorv::server::util::flag
