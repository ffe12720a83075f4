// Deterministic hashes of whole objects: a deep dump of the object (type
// names, fields in declaration order, map entries by key, references
// followed) is fed into the hash, so one object always gives the same bytes
// and objects that differ in any field give different bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "machinery/reflect/type.h"

namespace unicorv::pkg::util::hash {

class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual void Reset() = 0;
  virtual void Write(std::string_view data) = 0;
};

class Fnv32a final : public Hasher {
 public:
  void Reset() override { h_ = 2166136261u; }
  void Write(std::string_view data) override;
  uint32_t Sum32() const { return h_; }

 private:
  uint32_t h_ = 2166136261u;
};

class Adler32 final : public Hasher {
 public:
  void Reset() override { a_ = 1, b_ = 0; }
  void Write(std::string_view data) override;
  uint32_t Sum32() const { return (b_ << 16) | a_; }

 private:
  uint32_t a_ = 1, b_ = 0;
};

// The dump text of a value of type `t`.
std::string DeepDump(const machinery::reflect::TypeInfo* t, const void* v);

template <typename T>
void DeepHashObject(Hasher& h, const T& object) {
  h.Reset();
  h.Write(DeepDump(machinery::reflect::TypeOf<T>(), &object));
}

}  // namespace unicorv::pkg::util::hash
