/*
 * Keeps named flags whose setter and printer closures work directly on the caller's variables.
 * Registration stores the closures and the default text, and Set later finds the flag by name and
 * hands the text to its closure. The closures hold raw pointers, so the bound variables must
 * outlive the set's use. Flags must be registered before they can be set or marked deprecated.
 */
#include "server/util/flag/flagset.h"

#include <fmt/format.h>

#include <charconv>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::server::util::flag {

void FlagSet::Var(FlagValue value, const std::string& name, std::string help) {
  // Checked up front because emplace would silently keep the old flag and drop the new one.
  if (flags_.contains(name)) base::LogFatal("flag redefined: {}", name);
  // Braced initialisers run left to right, so the default text and type are read before value is
  // moved into the last member. A value without a printer gets an empty default.
  Flag f{name, std::move(help), value.string ? value.string() : "", value.type, "", std::move(value)};
  flags_.emplace(name, std::move(f));
}

void FlagSet::String(std::string* p, const std::string& name, std::string help) {
  Var({[p](std::string_view v) {
         *p = std::string(v);
         return base::OkStatus();
       },
       [p] { return *p; }, "string"},
      name, std::move(help));
}

void FlagSet::StringSlice(std::vector<std::string>* p, const std::string& name, std::string help) {
  // The first use replaces the default; each use takes comma-separated values.
  auto changed = std::make_shared<bool>(false);
  // std::function may copy its closure, and the shared pointer makes the copies agree on whether
  // the default was already replaced.
  Var({[p, changed](std::string_view v) {
         if (!*changed) p->clear();
         *changed = true;
         size_t i = 0;
         // The <= lets an empty last item through: "b," gives "b" and "", and an empty text gives
         // one empty item.
         while (i <= v.size()) {
           size_t j = v.find(',', i);
           if (j == std::string_view::npos) j = v.size();
           p->emplace_back(v.substr(i, j - i));
           i = j + 1;
         }
         return base::OkStatus();
       },
       [p] { return "[" + fmt::format("{}", fmt::join(*p, ",")) + "]"; }, "stringSlice"},
      name, std::move(help));
}

void FlagSet::Int(int* p, const std::string& name, std::string help) {
  Var({[p, name](std::string_view v) {
         int n = 0;
         auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
         // The end check refuses trailing characters such as "3x", while ec covers empty,
         // non-numeric and out-of-range text. The field is written only after both pass.
         if (ec != std::errc() || end != v.data() + v.size()) {
           return base::InvalidArgument(
               fmt::format("invalid argument {} for \"--{}\" flag", base::strings::Quote(v), name));
         }
         *p = n;
         return base::OkStatus();
       },
       [p] { return std::to_string(*p); }, "int"},
      name, std::move(help));
}

void FlagSet::Bool(bool* p, const std::string& name, std::string help) {
  Var({[p, name](std::string_view v) {
         // Only these exact spellings count; "yes" or "tRUE" is an error and leaves the field
         // unchanged.
         if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
           *p = true;
         } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
           *p = false;
         } else {
           return base::InvalidArgument(
               fmt::format("invalid argument {} for \"--{}\" flag", base::strings::Quote(v), name));
         }
         return base::OkStatus();
       },
       [p] { return *p ? std::string("true") : std::string("false"); }, "bool"},
      name, std::move(help));
}

bool FlagSet::MarkDeprecated(const std::string& name, std::string notice) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return false;
  // An empty notice leaves the flag undeprecated, since Set warns only when the text is non-empty.
  it->second.deprecated = std::move(notice);
  return true;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  // The pointer stays valid as more flags are added, because map nodes do not move.
  return it == flags_.end() ? nullptr : &it->second;
}

base::Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return base::InvalidArgument(fmt::format("unknown flag: --{}", name));
  if (!it->second.deprecated.empty()) {
    // Logged before the value is parsed, so a deprecated flag warns even when its value is
    // refused.
    base::LogWarning("Flag --{} has been deprecated, {}", name, it->second.deprecated);
  }
  return it->second.value.set(value);
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> out;
  // Map order makes the names come out sorted, not in registration order.
  for (const auto& [n, _] : flags_) out.push_back(n);
  return out;
}

}  // namespace unicorv::server::util::flag
