// The generic JSON codec: any described type to and from JSON, streaming,
// without an intermediate document.
//
// Writing: record members in declaration order (inline members' fields in
// place), omitempty members left out when empty (false, 0, "", empty list,
// map or bytes, absent optional; records and leaves without an emptiness
// test are never left out), an absent optional or null Bytes as null, an
// empty list or map as [] or {}, map keys in ascending byte order, integers
// exactly, bytes as standard base64.
//
// Reading: members are matched by their exact name (letter case matters);
// unknown members are skipped. null leaves a record, number, text or boolean
// unchanged and clears a list, map, optional or bytes. Lists and maps are
// replaced, not merged. Integers must be integral and fit the destination's
// width exactly, else the read fails. Input size and nesting depth are
// limited (JsonLimits); past them the read fails.
//
// Thread safety: stateless; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"
#include "machinery/reflect/json_io.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::reflect {

struct JsonEncodeOptions {
  bool escape_html = true;
  bool trailing_newline = false;  // compact form followed by "\n"
  // When set, and the value is a record without a leaf form of its own, its
  // text members "apiVersion" and "kind" (when it has both) are written as if
  // they held these texts.
  const std::pair<std::string, std::string>* api_version_and_kind = nullptr;
};

struct JsonDecodeOptions {
  JsonLimits limits;
  // When no member matches exactly, accept one that matches ignoring ASCII
  // letter case. Off by default: typed reading is case-exact.
  bool case_insensitive_fallback = false;
  // Fail on a member that matches no field instead of skipping it.
  bool reject_unknown = false;
};

// Appends the JSON form of `v` (of type `t`) to `*out`. Fails only for
// values JSON cannot hold (NaN, infinities).
base::Status EncodeJson(const TypeInfo* t, const void* v, std::string* out, const JsonEncodeOptions& opts = {});
// Reads one JSON value (the whole input) into `v`.
base::Status DecodeJson(std::string_view in, const TypeInfo* t, void* v, const JsonDecodeOptions& opts = {});

// Building blocks for leaves and serializers that hold their own reader or
// writer.
base::Status WriteJson(const TypeInfo* t, const void* v, JsonWriter& w);
base::Status ReadJson(const TypeInfo* t, void* v, JsonReader& r, const JsonDecodeOptions& opts = {});

// The omitempty test of the object model.
bool IsEmptyValue(const TypeInfo* t, const void* v);

std::string Base64Encode(std::string_view data);
base::Status Base64Decode(std::string_view text, std::string* out);

template <typename T>
base::Result<std::string> ToJson(const T& v, const JsonEncodeOptions& opts = {}) {
  std::string out;
  UNICORV_RETURN_IF_ERROR(EncodeJson(TypeOf<T>(), &v, &out, opts));
  return out;
}

template <typename T>
base::Status FromJson(std::string_view in, T* v, const JsonDecodeOptions& opts = {}) {
  return DecodeJson(in, TypeOf<T>(), v, opts);
}

}  // namespace unicorv::machinery::reflect
