// Value sets of texts and integers. A set has no order of its own; List()
// gives the members sorted, so output built from a set is deterministic.
// Operations that produce a set return a new one and never change their
// operands.
//
// Thread safety: none of its own. One thread may change a set at a time;
// readers are safe while nobody changes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace unicorv::machinery::util::sets {

template <typename T>
class Set {
 public:
  using value_type = T;

  Set() = default;
  Set(std::initializer_list<T> items) : items_(items) {}
  template <typename It>
  Set(It first, It last) : items_(first, last) {}

  template <typename... A>
  void Insert(A&&... items) {
    (items_.insert(T(std::forward<A>(items))), ...);
  }
  void InsertAll(const std::vector<T>& items) { items_.insert(items.begin(), items.end()); }
  template <typename... A>
  void Delete(const A&... items) {
    (items_.erase(items), ...);
  }

  bool Has(const T& item) const { return items_.count(item) != 0; }
  // True for no arguments.
  template <typename... A>
  bool HasAll(const A&... items) const {
    return (Has(items) && ...);
  }
  // False for no arguments.
  template <typename... A>
  bool HasAny(const A&... items) const {
    return (Has(items) || ...);
  }

  // Members of this set that `other` lacks.
  Set Difference(const Set& other) const {
    Set out;
    for (const T& v : items_) {
      if (!other.Has(v)) out.items_.insert(v);
    }
    return out;
  }
  Set Union(const Set& other) const {
    Set out = *this;
    out.items_.insert(other.items_.begin(), other.items_.end());
    return out;
  }
  // Walks the smaller set only.
  Set Intersection(const Set& other) const {
    const Set& walk = Len() < other.Len() ? *this : other;
    const Set& probe = Len() < other.Len() ? other : *this;
    Set out;
    for (const T& v : walk.items_) {
      if (probe.Has(v)) out.items_.insert(v);
    }
    return out;
  }
  bool IsSuperset(const Set& other) const {
    return std::all_of(other.items_.begin(), other.items_.end(), [&](const T& v) { return Has(v); });
  }
  bool Equal(const Set& other) const { return Len() == other.Len() && IsSuperset(other); }
  friend bool operator==(const Set& a, const Set& b) { return a.Equal(b); }

  // Members in ascending order (byte-wise for texts, signed for integers).
  std::vector<T> List() const {
    std::vector<T> out = UnsortedList();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<T> UnsortedList() const {
    std::vector<T> out;
    out.reserve(items_.size());
    out.insert(out.end(), items_.begin(), items_.end());
    return out;
  }

  // Removes and returns some member; {T{}, false} when empty.
  std::pair<T, bool> PopAny() {
    if (items_.empty()) return {T{}, false};
    auto node = items_.extract(items_.begin());
    return {std::move(node.value()), true};
  }

  int64_t Len() const { return static_cast<int64_t>(items_.size()); }
  bool Empty() const { return items_.empty(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::unordered_set<T> items_;
};

using String = Set<std::string>;
using Int = Set<int64_t>;  // the native integer is 64 bits wide here
using Int64 = Set<int64_t>;

template <typename... A>
String NewString(A&&... items) {
  String s;
  s.Insert(std::forward<A>(items)...);
  return s;
}
template <typename... A>
Int NewInt(A... items) {
  Int s;
  s.Insert(static_cast<int64_t>(items)...);
  return s;
}
template <typename... A>
Int64 NewInt64(A... items) {
  return NewInt(items...);
}

// The keys of any map keyed by std::string.
template <typename Map>
  requires std::is_same_v<typename Map::key_type, std::string>
String StringKeySet(const Map& m) {
  String s;
  for (const auto& [k, v] : m) s.Insert(k);
  return s;
}

}  // namespace unicorv::machinery::util::sets
