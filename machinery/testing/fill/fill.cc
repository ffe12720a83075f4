/*
 * Walks values through their type descriptions to fill them with sample data, to find the first
 * place where two of them differ, and to reset chosen fields. Filling draws numbers from a running
 * counter, so neighbouring values differ, and keeps a stack of the records being filled to stop at
 * recursive types. Samples, skipped types and fixups are looked up by type during the walk and so
 * must be in place before Fill is called. The comparison and the clearing keep no state between
 * calls.
 */
#include "machinery/testing/fill/fill.h"

#include <algorithm>

#include "fmt/format.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::testing::fill {

namespace {

using reflect::Kind;

// The cast narrows silently, so callers bring n into the range of a small T first, and v must
// point to a T.
template <typename T>
void Put(void* v, uint64_t n) {
  *static_cast<T*>(v) = static_cast<T>(n);
}

// The record a value of type t is made of, through lists, maps and
// optionals; nullptr when there is none.
const TypeInfo* RecordOf(const TypeInfo* t) {
  while (t->kind == Kind::kList || t->kind == Kind::kMap || t->kind == Kind::kOptional) t = t->elem;
  // A leaf type ends the descent and gives nullptr, so records inside a leaf are not seen.
  return t->kind == Kind::kRecord ? t : nullptr;
}

std::string Scalar(const TypeInfo* t, const void* v) {
  switch (t->kind) {
    case Kind::kBool: return *static_cast<const bool*>(v) ? "true" : "false";
    case Kind::kInt8: return std::to_string(*static_cast<const int8_t*>(v));
    case Kind::kInt16: return std::to_string(*static_cast<const int16_t*>(v));
    case Kind::kInt32: return std::to_string(*static_cast<const int32_t*>(v));
    case Kind::kInt64: return std::to_string(*static_cast<const int64_t*>(v));
    case Kind::kUint8: return std::to_string(*static_cast<const uint8_t*>(v));
    case Kind::kUint16: return std::to_string(*static_cast<const uint16_t*>(v));
    case Kind::kUint32: return std::to_string(*static_cast<const uint32_t*>(v));
    case Kind::kUint64: return std::to_string(*static_cast<const uint64_t*>(v));
    case Kind::kFloat32: return fmt::format("{}", *static_cast<const float*>(v));
    case Kind::kFloat64: return fmt::format("{}", *static_cast<const double*>(v));
    case Kind::kString: return "\"" + *static_cast<const std::string*>(v) + "\"";
    case Kind::kBytes: {
      const auto& b = *static_cast<const reflect::Bytes*>(v);
      // Null and empty bytes print differently, as null and bytes "", so a difference between
      // those two can be read from the message.
      return b.is_null ? "null" : "bytes \"" + b.data + "\"";
    }
    default: {
      std::string json;
      // If the value cannot be encoded, its type name stands in, so the difference is still
      // reported.
      if (reflect::EncodeJson(t, v, &json).ok()) return json;
      return "<" + t->name + ">";
    }
  }
}

}  // namespace

// True when the value would lead back into a record that is still being filled. If A holds a list
// of B and B an optional A, the optional is left absent while A is on the stack. Two sibling
// fields of one type are no recursion, because the first is popped before the second starts.
bool Filler::Recursive(const TypeInfo* t) const {
  const TypeInfo* r = RecordOf(t);
  return r != nullptr && std::find(records_.begin(), records_.end(), r) != records_.end();
}

base::Status Filler::Fill(const TypeInfo* t, void* v) {
  // The counter is not reset here, so a second Fill goes on with new numbers.
  records_.clear();
  return FillValue(t, v, "");
}

base::Status Filler::FillValue(const TypeInfo* t, void* v, const std::string& path) {
  // Returning before the counter moves means a skipped type uses no number and keeps its value,
  // without fixups.
  if (skip_.count(t)) return base::OkStatus();
  // Containers and records use a number too: if the counter stands at 1, a record takes 1 and its
  // first string field becomes "s2".
  uint64_t n = next_++;
  auto sample = samples_.find(t);
  if (sample != samples_.end()) {
    // The reset keeps old content from mixing with the sample. Samples come before the choice by
    // kind and are the one way to fill a leaf.
    t->reset(v);
    base::Status st = reflect::DecodeJson(sample->second, t, v);
    if (!st.ok()) return base::InvalidArgument(fmt::format("{}: sample of {}: {}", path, t->name, st.message()));
  } else {
    switch (t->kind) {
      case Kind::kBool: *static_cast<bool*>(v) = true; break;
      // The remainder plus one stays within the type and is not zero: here 1 to 100, so n = 250
      // gives 51. The other small types below follow the same pattern, and their values repeat
      // after one cycle.
      case Kind::kInt8: Put<int8_t>(v, n % 100 + 1); break;
      case Kind::kInt16: Put<int16_t>(v, n % 10000 + 1); break;
      case Kind::kInt32: Put<int32_t>(v, n); break;
      case Kind::kInt64: Put<int64_t>(v, n); break;
      case Kind::kUint8: Put<uint8_t>(v, n % 200 + 1); break;
      case Kind::kUint16: Put<uint16_t>(v, n % 60000 + 1); break;
      case Kind::kUint32: Put<uint32_t>(v, n); break;
      case Kind::kUint64: Put<uint64_t>(v, n); break;
      case Kind::kFloat32: *static_cast<float*>(v) = static_cast<float>(n) + 0.5f; break;
      case Kind::kFloat64: *static_cast<double*>(v) = static_cast<double>(n) + 0.25; break;
      case Kind::kString: *static_cast<std::string*>(v) = "s" + std::to_string(n); break;
      case Kind::kBytes: *static_cast<reflect::Bytes*>(v) = reflect::Bytes("b" + std::to_string(n)); break;
      case Kind::kList:
        // Emptying the list first makes the single element a new one, and leaves a recursive list
        // empty rather than with old entries.
        t->list.resize(v, 0);
        if (Recursive(t->elem)) break;
        t->list.resize(v, 1);
        UNICORV_RETURN_IF_ERROR(FillValue(t->elem, t->list.at(v, 0), path + "[0]"));
        break;
      case Kind::kMap: {
        t->map.clear(v);
        if (Recursive(t->elem)) break;
        // The key takes the map's own number and the value a later one, so a map of strings may
        // hold "k5" with "s6".
        std::string key = "k" + std::to_string(n);
        UNICORV_RETURN_IF_ERROR(FillValue(t->elem, t->map.slot(v, key), path + "[\"" + key + "\"]"));
        break;
      }
      case Kind::kOptional:
        t->opt.reset(v);
        if (Recursive(t->elem)) break;
        UNICORV_RETURN_IF_ERROR(FillValue(t->elem, t->opt.emplace(v), path));
        break;
      case Kind::kRecord:
        // Pushed before the fields so that Recursive sees this record, and popped on both the
        // error and the normal way out.
        records_.push_back(t);
        for (const reflect::Field& f : t->record->fields) {
          // With wire_only_ set, a field that has neither a JSON form nor a protobuf number is
          // left as it was, since neither encoding would carry it.
          if (wire_only_ && f.skip_json() && f.proto_number < 0) continue;
          base::Status st = FillValue(f.type(), f.Get(v), path + "." + f.name);
          if (!st.ok()) {
            records_.pop_back();
            return st;
          }
        }
        records_.pop_back();
        break;
      case Kind::kLeaf:
        return base::InvalidArgument(fmt::format("{}: no sample for the leaf {}", path, t->name));
    }
  }
  // Fixups run once the value is complete, after a sample as well. Inner values are finished
  // first, so the fixup of an outer record sees theirs applied and can override them.
  auto fix = fixups_.find(t);
  if (fix != fixups_.end()) {
    for (const auto& fn : fix->second) fn(v);
  }
  return base::OkStatus();
}

namespace {

// Goes depth first in field order and returns the path of the first difference, or an empty string
// when there is none. The const is cast away because the element accessors take mutable pointers;
// nothing is written.
std::string Diff(const TypeInfo* t, const void* a, const void* b, const std::string& path) {
  auto* x = const_cast<void*>(a);
  auto* y = const_cast<void*>(b);
  switch (t->kind) {
    case Kind::kRecord:
      for (const reflect::Field& f : t->record->fields) {
        std::string d = Diff(f.type(), f.Get(x), f.Get(y), path + "." + f.name);
        if (!d.empty()) return d;
      }
      return "";
    case Kind::kList: {
      size_t n = t->list.size(a), m = t->list.size(b);
      // Lengths are compared first, so the index below is valid on both sides. A dot stands for
      // the root, whose path is empty.
      if (n != m) return fmt::format("{}: {} entries != {}", path.empty() ? "." : path, n, m);
      for (size_t i = 0; i < n; ++i) {
        std::string d = Diff(t->elem, t->list.at(x, i), t->list.at(y, i), fmt::format("{}[{}]", path, i));
        if (!d.empty()) return d;
      }
      return "";
    }
    case Kind::kMap: {
      // The callback has no captures, so what it needs travels through this struct as an untyped
      // pointer.
      struct C {
        const TypeInfo* t;
        const void* other;
        const std::string* path;
        std::string diff;
      };
      // Each side's keys looked up in the other.
      auto walk = [](const TypeInfo* t, const void* from, const void* other, const std::string& path) {
        C c{t, other, &path, ""};
        t->map.each(from, &c, [](void* p, const std::string& k, const void* v) {
          auto* c = static_cast<C*>(p);
          std::string at = *c->path + "[\"" + k + "\"]";
          const void* o = c->t->map.find(c->other, k);
          if (o == nullptr) c->diff = at + ": missing on one side";
          else c->diff = Diff(c->t->elem, v, o, at);
          // False at the first difference asks the walk to stop, so that a later entry does not
          // overwrite the result.
          return c->diff.empty();
        });
        return c.diff;
      };
      std::string d = walk(t, a, b, path);
      // The second walk finds the keys that only b has: for {x} against {x, y}, the first walk
      // finds nothing and this one reports y.
      if (d.empty()) d = walk(t, b, a, path);
      return d;
    }
    case Kind::kOptional: {
      bool ha = t->opt.has(a), hb = t->opt.has(b);
      if (ha != hb) return fmt::format("{}: {} != {}", path, ha ? "present" : "absent", hb ? "present" : "absent");
      if (!ha) return "";
      return Diff(t->elem, t->opt.get(x), t->opt.get(y), path);
    }
    default:
      if (t->equal(a, b)) return "";
      return fmt::format("{}: {} != {}", path.empty() ? "." : path, Scalar(t, a), Scalar(t, b));
  }
}

}  // namespace

std::string FirstDifference(const TypeInfo* t, const void* a, const void* b) { return Diff(t, a, b, ""); }

// A field chosen by drop is reset whole and not entered; the others are searched further down. The
// value passed in is not itself offered to drop.
void ClearWhere(const TypeInfo* t, void* v, const std::function<bool(const reflect::Field&)>& drop) {
  switch (t->kind) {
    case Kind::kRecord:
      if (t->leaf != nullptr) return;  // its own wire form
      for (const reflect::Field& f : t->record->fields) {
        if (drop(f)) f.type()->reset(f.Get(v));
        else ClearWhere(f.type(), f.Get(v), drop);
      }
      return;
    case Kind::kList:
      for (size_t i = 0; i < t->list.size(v); ++i) ClearWhere(t->elem, t->list.at(v, i), drop);
      return;
    case Kind::kMap: {
      // Entries are reached through the map's own walk, which hands out
      // read-only values: look each up again for writing.
      std::vector<std::string> keys;
      t->map.each(v, &keys, [](void* c, const std::string& k, const void*) {
        static_cast<std::vector<std::string>*>(c)->push_back(k);
        return true;
      });
      // The keys were copied out before this loop, so the map is not being walked while its values
      // change. They all exist already, so slot has no entry to add.
      for (const std::string& k : keys) ClearWhere(t->elem, t->map.slot(v, k), drop);
      return;
    }
    case Kind::kOptional:
      // An absent optional stays absent; there is nothing in it to clear.
      if (t->opt.has(v)) ClearWhere(t->elem, t->opt.get(v), drop);
      return;
    default:
      return;
  }
}

}  // namespace unicorv::machinery::testing::fill
