// PageMap: a hash map from page id to a pointer, open addressing with linear
// probing. Write transactions look a node or a dirty page up at every tree
// level of every update, so the map keeps ids and values in one flat array.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "hoard/cistern/page.h"

namespace unicorv::hoard::cistern {

template <typename T>
class PageMap {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  T* find(pgid_t id) const {
    if (size_ == 0) return nullptr;
    for (size_t i = Slot(id);; i = (i + 1) & mask_) {
      const Entry& e = slots_[i];
      if (e.value == nullptr) return nullptr;
      if (e.id == id) return e.value;
    }
  }

  // Sets id to value (not null), replacing any earlier value.
  void set(pgid_t id, T* value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
    for (size_t i = Slot(id);; i = (i + 1) & mask_) {
      Entry& e = slots_[i];
      if (e.value == nullptr) {
        e = {id, value};
        ++size_;
        return;
      }
      if (e.id == id) {
        e.value = value;
        return;
      }
    }
  }

  void erase(pgid_t id) {
    if (size_ == 0) return;
    size_t i = Slot(id);
    while (true) {
      if (slots_[i].value == nullptr) return;
      if (slots_[i].id == id) break;
      i = (i + 1) & mask_;
    }
    // Backward-shift deletion keeps every probe sequence unbroken.
    size_t hole = i;
    for (size_t j = (i + 1) & mask_; slots_[j].value != nullptr; j = (j + 1) & mask_) {
      size_t home = Slot(slots_[j].id);
      bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = {};
    --size_;
  }

  void clear() {
    slots_.assign(slots_.size(), Entry{});
    size_ = 0;
  }

  // Calls fn(id, value) for every entry, in no set order. fn must not change the map.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Entry& e : slots_) {
      if (e.value != nullptr) fn(e.id, e.value);
    }
  }

 private:
  struct Entry {
    pgid_t id = 0;
    T* value = nullptr;
  };

  size_t Slot(pgid_t id) const { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_) & mask_; }

  void Grow() {
    std::vector<Entry> old = std::move(slots_);
    size_t cap = old.empty() ? 16 : old.size() * 2;
    slots_.assign(cap, Entry{});
    mask_ = cap - 1;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
    size_ = 0;
    for (const Entry& e : old) {
      if (e.value != nullptr) set(e.id, e.value);
    }
  }

  std::vector<Entry> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

}  // namespace unicorv::hoard::cistern
