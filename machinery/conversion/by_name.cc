/*
 * Pairs the equally named members of two record types once, in the constructor, and then copies
 * along the stored pairs. All checks happen while the pairs are built, so Copy does none and
 * relies on being given objects of exactly the two types.
 */
#include "machinery/conversion/by_name.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace unicorv::machinery::conversion {

FieldsByName::FieldsByName(const reflect::TypeInfo* from, const reflect::TypeInfo* to,
                           const std::vector<std::string_view>& own) {
  if (from->kind != reflect::Kind::kRecord || to->kind != reflect::Kind::kRecord) {
    base::LogFatal("copying {} to {} by name: both must be records", from->name, to->name);
  }
  auto owned = [&](std::string_view name) { return std::find(own.begin(), own.end(), name) != own.end(); };
  for (std::string_view name : own) {
    // Catches a misspelt or outdated name in the list, which would otherwise exempt nothing
    // unnoticed.
    if (!from->record->FindField(name) && !to->record->FindField(name)) {
      base::LogFatal("copying {} to {} by name: neither has a member {}", from->name, to->name, name);
    }
  }
  for (const reflect::Field& d : to->record->fields) {
    if (owned(d.name)) continue;
    const reflect::Field* s = from->record->FindField(d.name);
    // Types are compared by descriptor pointer, so an int32_t and an optional int32_t differ even
    // under the same name.
    if (s == nullptr || s->type() != d.type()) {
      base::LogFatal("copying {} to {} by name: member {} {}; convert it by hand and name it", from->name, to->name,
                     d.name, s == nullptr ? "has no source" : "differs in type");
    }
    pairs_.push_back({s, &d, d.type()});
  }
  // The loop above sees destination members only; this one finds source members whose data would
  // be dropped.
  for (const reflect::Field& s : from->record->fields) {
    if (!owned(s.name) && !to->record->FindField(s.name)) {
      base::LogFatal("copying {} to {} by name: member {} has no destination; convert it by hand and name it",
                     from->name, to->name, s.name);
    }
  }
}

void FieldsByName::Copy(const void* in, void* out) const {
  for (const Pair& p : pairs_) p.type->copy(p.from->Get(in), p.to->Get(out));
}

}  // namespace unicorv::machinery::conversion
