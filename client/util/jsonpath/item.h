// The values a template evaluation passes from step to step: a place in the
// caller's document, a value the evaluation made itself (a constant of the
// template, a byte of a text), or absent (no value at all: the data itself,
// or an element ranged over, was null).
//
// A JSON null inside the document is a null value, not absent: it is skipped
// by field, array and wildcard steps and prints as "<nil>".
//
// Thread safety: a plain value; a borrowed place is valid while the
// document it points into is.
#pragma once

#include <memory>

#include "machinery/reflect/value.h"

namespace unicorv::client::util::jsonpath {

class Item {
 public:
  Item() = default;  // absent
  static Item Ref(const machinery::reflect::Value* v) {
    Item i;
    i.ref_ = v;
    return i;
  }
  static Item Own(machinery::reflect::Value v) {
    Item i;
    i.owned_ = std::make_shared<const machinery::reflect::Value>(std::move(v));
    i.ref_ = i.owned_.get();
    return i;
  }

  bool absent() const { return ref_ == nullptr; }
  bool is_null() const { return ref_ != nullptr && ref_->is_null(); }
  // REQUIRES: !absent().
  const machinery::reflect::Value& value() const { return *ref_; }

 private:
  const machinery::reflect::Value* ref_ = nullptr;
  std::shared_ptr<const machinery::reflect::Value> owned_;
};

}  // namespace unicorv::client::util::jsonpath
