/*
 * Makes, reads, prints and compares the kinds of value an Item can hold. The factories put each
 * value behind a shared pointer to const, so copies of an Item share it. An accessor gives null
 * when the item holds another kind, and Describe relies on that to find the right form.
 */
#include "client/tools/cache/item.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "machinery/reflect/print.h"

namespace unicorv::client::tools::cache {

Item Item::ExplicitKey(std::string key) {
  Item i;
  i.v_ = std::make_shared<const std::string>(std::move(key));
  return i;
}

Item Item::Tombstone(std::string key, Item last) {
  Item i;
  i.v_ = std::make_shared<const DeletedFinalStateUnknown>(DeletedFinalStateUnknown{std::move(key), std::move(last)});
  return i;
}

Item Item::FromDeltas(Deltas d) {
  Item i;
  i.v_ = std::make_shared<const Deltas>(std::move(d));
  return i;
}

// The pointer is borrowed and lives as long as some owner of the object does. An Item made from a
// null ObjectRef gives null here although empty() is false, and Describe prints it as "<nil>".
const runtime::Object* Item::object() const {
  auto* p = std::get_if<ObjectRef>(&v_);
  return p ? p->get() : nullptr;
}

const std::string* Item::explicit_key() const {
  auto* p = std::get_if<std::shared_ptr<const std::string>>(&v_);
  return p ? p->get() : nullptr;
}

const DeletedFinalStateUnknown* Item::tombstone() const {
  auto* p = std::get_if<std::shared_ptr<const DeletedFinalStateUnknown>>(&v_);
  return p ? p->get() : nullptr;
}

const Deltas* Item::deltas() const {
  auto* p = std::get_if<std::shared_ptr<const Deltas>>(&v_);
  return p ? p->get() : nullptr;
}

std::string Item::Describe(bool fields) const {
  if (auto* o = object()) {
    if (o->empty()) return "<nil>";
    return "&" + (fields ? machinery::reflect::FieldsText(o->type(), o->record())
                         : machinery::reflect::SourceText(o->type(), o->record()));
  }
  if (auto* k = explicit_key()) return fields ? *k : "ExplicitKey(" + base::strings::Quote(*k) + ")";
  if (auto* t = tombstone()) {
    // Doubled braces are fmt's escape for one brace: key ns/a without an object prints as
    // {Key:ns/a Obj:<nil>}.
    return fields ? fmt::format("{{Key:{} Obj:{}}}", t->Key, t->Obj.Describe(true))
                  : fmt::format("DeletedFinalStateUnknown{{Key:{}, Obj:{}}}", base::strings::Quote(t->Key),
                                t->Obj.Describe());
  }
  if (auto* d = deltas()) return fmt::format("Deltas(len={})", d->size());
  return "<nil>";
}

bool operator==(const Item& a, const Item& b) {
  // Must come first: std::get below throws if `b` holds another kind.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else {
          // Compares addresses, so two lists built separately from equal deltas differ.
          return x == std::get<T>(b.v_);
        }
      },
      a.v_);
}

// The result points into `d` and is valid only while that list lives unchanged.
const Delta* Oldest(const Deltas& d) { return d.empty() ? nullptr : &d.front(); }
const Delta* Newest(const Deltas& d) { return d.empty() ? nullptr : &d.back(); }

}  // namespace unicorv::client::tools::cache
