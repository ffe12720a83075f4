/*
 * Compares two values of one described type by walking them together, kind by kind, down to their
 * leaves. Both entry points settle null pointers and then share one recursive walk, whose derive
 * flag picks strict equality or the looser test that whatever a sets is matched in b. A function
 * registered for a type replaces the walk at any depth.
 */
#include "machinery/conversion/equalities.h"

#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::conversion {

using reflect::Kind;
using reflect::TypeInfo;

bool Equalities::DeepEqual(const TypeInfo* t, const void* a, const void* b) const {
  if (a == nullptr || b == nullptr) return a == b;
  return Compare(t, a, b, false);
}

bool Equalities::DeepDerivative(const TypeInfo* t, const void* a, const void* b) const {
  if (a == nullptr) return true;
  if (b == nullptr) return false;
  return Compare(t, a, b, true);
}

bool Equalities::Compare(const TypeInfo* t, const void* a, const void* b, bool derive) const {
  if (!funcs_.empty()) {
    auto it = funcs_.find(t);
    // The registered function gets no derive flag, so it answers alike for both entry points. It
    // also runs before the same-address shortcut below.
    if (it != funcs_.end()) return it->second(a, b);
  }
  if (a == b) return true;
  switch (t->kind) {
    case Kind::kRecord: {
      for (const reflect::Field& f : t->record->fields) {
        if (!Compare(f.type(), f.Get(a), f.Get(b), derive)) return false;
      }
      return true;
    }
    case Kind::kList: {
      size_t na = t->list.size(a), nb = t->list.size(b);
      if (derive) {
        if (na == 0) return true;
        // A shorter a is compared as a prefix: {1, 2} derives from {1, 2, 3}, but {2, 3} does not.
        if (na > nb) return false;
      } else if (na != nb) {
        return false;
      }
      for (size_t i = 0; i < na; ++i) {
        if (!Compare(t->elem, t->list.at(const_cast<void*>(a), i), t->list.at(const_cast<void*>(b), i), derive)) {
          return false;
        }
      }
      return true;
    }
    case Kind::kMap: {
      size_t na = t->map.size(a), nb = t->map.size(b);
      if (derive) {
        if (na == 0) return true;
        if (na > nb) return false;
      } else if (na != nb) {
        return false;
      }
      struct Ctx {
        const Equalities* self;
        const TypeInfo* t;
        const void* b;
        bool derive;
        bool equal = true;
      } c{this, t, b, derive};
      // Looking up only a's keys suffices for strict equality because the sizes already match.
      // Each entry overwrites equal, so the result relies on the iteration stopping at the first
      // false.
      t->map.each(a, &c, [](void* p, const std::string& k, const void* va) {
        auto* c = static_cast<Ctx*>(p);
        const void* vb = c->t->map.find(c->b, k);
        c->equal = vb != nullptr && c->self->Compare(c->t->elem, va, vb, c->derive);
        return c->equal;
      });
      return c.equal;
    }
    case Kind::kOptional: {
      bool ha = t->opt.has(a), hb = t->opt.has(b);
      if (derive && !ha) return true;
      // With derive set, only a can be the present side here, so an empty list in a matches an
      // absent one in b.
      if (!ha || !hb) {
        if (ha == hb) return true;
        // An absent list or map equals a present empty one, as for the
        // plain lists and maps above.
        const void* present = t->opt.get(const_cast<void*>(ha ? a : b));
        if (t->elem->kind == Kind::kList) return t->elem->list.size(present) == 0;
        if (t->elem->kind == Kind::kMap) return t->elem->map.size(present) == 0;
        return false;
      }
      return Compare(t->elem, t->opt.get(const_cast<void*>(a)), t->opt.get(const_cast<void*>(b)), derive);
    }
    case Kind::kString: {
      const auto& x = *static_cast<const std::string*>(a);
      const auto& y = *static_cast<const std::string*>(b);
      if (derive && x.empty()) return true;
      return x == y;
    }
    case Kind::kBytes: {
      const auto& x = static_cast<const reflect::Bytes*>(a)->data;
      const auto& y = static_cast<const reflect::Bytes*>(b)->data;
      // Bytes follow the list rule, so "ab" derives from "abc", whereas a non-empty string must
      // match in full.
      if (derive) return x.size() <= y.size() && y.compare(0, x.size(), x) == 0;
      return x == y;
    }
    default:
      return t->equal(a, b);
  }
}

}  // namespace unicorv::machinery::conversion
