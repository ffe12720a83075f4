// What stores, queues and key functions handle: an API object shared without
// copies, a bare key, a tombstone of an object deleted out of sight, or a
// list of pending changes. Items are cheap to copy (they share their value)
// and never change once made.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "machinery/runtime/object.h"

namespace unicorv::client::tools::cache {

namespace runtime = ::unicorv::machinery::runtime;

// Readers must not change a stored object: informers hand the same one out.
using ObjectRef = std::shared_ptr<const runtime::Object>;

struct DeletedFinalStateUnknown;
struct Delta;
using Deltas = std::vector<Delta>;

class Item {
 public:
  Item() = default;  // none
  Item(ObjectRef obj) : v_(std::move(obj)) {}
  // A key standing for an object, accepted by MetaNamespaceKeyFunc.
  static Item ExplicitKey(std::string key);
  static Item Tombstone(std::string key, Item last);
  static Item FromDeltas(Deltas d);

  bool empty() const { return v_.index() == 0; }
  const runtime::Object* object() const;
  const ObjectRef* object_ref() const { return std::get_if<ObjectRef>(&v_); }
  const std::string* explicit_key() const;
  const DeletedFinalStateUnknown* tombstone() const;
  const Deltas* deltas() const;
  // The value for messages, as a full dump: the source form
  // (&Pod{TypeMeta:TypeMeta{Kind:"", ...}, ...}) or, with `fields`, the field
  // form (&{TypeMeta:{Kind: ...} ...}). fmt prints an Item in the source form,
  // and with the "+" spec ("{:+}") in the field form.
  std::string Describe(bool fields = false) const;
  // The same value (the same shared object, key, tombstone or list).
  friend bool operator==(const Item& a, const Item& b);

 private:
  std::variant<std::monostate, ObjectRef, std::shared_ptr<const std::string>,
               std::shared_ptr<const DeletedFinalStateUnknown>, std::shared_ptr<const Deltas>>
      v_;
};

// An object deleted while no watch saw it: its last state is what the queue
// or the known objects held, possibly none.
struct DeletedFinalStateUnknown {
  std::string Key;
  Item Obj;
};

using DeltaType = std::string_view;
inline constexpr DeltaType kAdded = "Added";
inline constexpr DeltaType kUpdated = "Updated";
inline constexpr DeltaType kDeleted = "Deleted";
inline constexpr DeltaType kSync = "Sync";

struct Delta {
  DeltaType Type;
  Item Object;
};

// The first or last change; none for an empty list.
const Delta* Oldest(const Deltas& d);
const Delta* Newest(const Deltas& d);

}  // namespace unicorv::client::tools::cache

template <>
struct fmt::formatter<unicorv::client::tools::cache::Item> {
  bool fields = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && (*it == '+' || *it == '#')) fields = *it++ == '+';
    return it;
  }
  template <typename Ctx>
  auto format(const unicorv::client::tools::cache::Item& i, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", i.Describe(fields));
  }
};
