// Test helpers over the field tables: fill any described value so that every
// member holds something other than its zero value, and name the first place
// where two values differ.
//
// Filling walks the tables: scalars get values from a running counter (so
// two members rarely hold the same value), texts and bytes are non-empty,
// lists and maps get one entry, optionals are present, records are filled
// member by member. Leaves, and records whose wire form is their own, take
// a JSON sample registered for their type; a fix-up registered for a type
// runs after each value of that type is filled, for values whose members
// must agree with each other. A record that holds itself (through a Box or
// a list) is filled one level deep.
//
// Thread safety: a Filler is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::testing::fill {

using reflect::TypeInfo;

class Filler {
 public:
  // Values are a function of the seed and of the order members are met.
  explicit Filler(uint64_t seed = 1) : next_(seed * 1000 + 1) {}

  // Values of t are read from this JSON text instead of being walked.
  void Sample(const TypeInfo* t, std::string json) { samples_[t] = std::move(json); }
  // Values of t are left at their zero value (embedded object slots).
  void Skip(const TypeInfo* t) { skip_.insert(t); }
  // Runs on every value of t once it is filled.
  void FixUp(const TypeInfo* t, std::function<void(void*)> fn) { fixups_[t].push_back(std::move(fn)); }
  template <typename T>
  void FixUp(std::function<void(T*)> fn) {
    FixUp(reflect::TypeOf<T>(), [fn = std::move(fn)](void* v) { fn(static_cast<T*>(v)); });
  }
  // Members left out of both wire forms (JSON "-" and no protobuf number)
  // are filled too unless this is set: codec round trips need it off.
  void set_wire_only(bool on) { wire_only_ = on; }

  // Fills *v (of type t). Fails when a sample does not decode or a leaf
  // has no sample.
  base::Status Fill(const TypeInfo* t, void* v);
  template <typename T>
  base::Status Fill(T* v) {
    return Fill(reflect::TypeOf<T>(), v);
  }

 private:
  base::Status FillValue(const TypeInfo* t, void* v, const std::string& path);
  bool Recursive(const TypeInfo* t) const;

  uint64_t next_;
  bool wire_only_ = true;
  std::map<const TypeInfo*, std::string> samples_;
  std::set<const TypeInfo*> skip_;
  std::map<const TypeInfo*, std::vector<std::function<void(void*)>>> fixups_;
  std::vector<const TypeInfo*> records_;  // records being filled, outermost first
};

// Resets, in v and in every value nested in it, each record member for
// which drop is true: the expected value after a codec that does not carry
// such members (JSON "-", members without a protobuf number).
void ClearWhere(const TypeInfo* t, void* v, const std::function<bool(const reflect::Field&)>& drop);

// The path of the first difference between a and b (".Spec.Ports[0].Name:
// 3 != 4"), or the empty text when they are equal. Compares every member
// through the tables; scalars and leaves with their own equality.
std::string FirstDifference(const TypeInfo* t, const void* a, const void* b);

}  // namespace unicorv::machinery::testing::fill
