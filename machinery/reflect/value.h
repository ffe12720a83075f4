// Value: a JSON document held in memory (the nested-map form of objects).
// Numbers keep their exactness: a JSON number whose text is a decimal 64-bit
// integer is held as int64, every other number as double; uint64 appears only
// when a record's unsigned field is converted.
//
// Thread safety: a plain value type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/json_io.h"

namespace unicorv::machinery::reflect {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type : uint8_t { kNull, kBool, kInt, kUint, kDouble, kString, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_map() const { return type() == Type::kMap; }
  bool is_list() const { return type() == Type::kList; }
  bool is_string() const { return type() == Type::kString; }

  // REQUIRES the matching type.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const ValueList& as_list() const { return std::get<ValueList>(v_); }
  ValueList& as_list() { return std::get<ValueList>(v_); }
  const ValueMap& as_map() const { return std::get<ValueMap>(v_); }
  ValueMap& as_map() { return std::get<ValueMap>(v_); }

  // The member `key` of a map, nullptr when absent or not a map.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ValueList, ValueMap> v_;
};

// "null", "bool", "int64", "uint64", "float64", "string", "slice", "map".
std::string_view ValueTypeName(Value::Type t);

// Reads one JSON value (the whole input) within the reader's limits.
base::Status ParseJsonValue(std::string_view json, Value* out, JsonLimits limits = {});
// Reads the next value from a reader (for readers shared with other code).
base::Status ReadJsonValue(JsonReader& r, Value* out);
// Writes compact JSON; map members in key order. Fails for NaN/infinities.
base::Status WriteJsonValue(const Value& v, JsonWriter& w);
base::Result<std::string> ValueToJson(const Value& v, bool escape_html = true);

}  // namespace unicorv::machinery::reflect
