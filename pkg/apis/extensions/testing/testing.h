// Test helpers for the workload groups: decode-default-encode through a
// scheme, and conversion through a scheme's converter.
#pragma once

#include <string>
#include <string_view>

#include "machinery/reflect/json.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::extensions::testing {

// Decodes json into T, runs the scheme's defaulting, lets strip change the
// result (to drop what a case does not look at) and returns the JSON.
template <typename T, typename Strip>
std::string Defaulted(const machinery::runtime::Scheme& scheme, std::string_view json, Strip strip) {
  T v;
  base::Status st = machinery::reflect::FromJson(json, &v);
  if (!st.ok()) return "decode: " + std::string(st.message());
  machinery::runtime::Object obj = machinery::runtime::Object::From(std::move(v));
  scheme.Default(&obj);
  T* out = obj.As<T>();
  strip(out);
  auto text = machinery::reflect::ToJson(*out);
  return text.ok() ? *text : "encode: " + std::string(text.status().message());
}

// The JSON of json decoded as T: the expected side of a case in the same
// member order and escaping.
template <typename T>
std::string Canonical(std::string_view json) {
  T v;
  base::Status st = machinery::reflect::FromJson(json, &v);
  if (!st.ok()) return "decode: " + std::string(st.message());
  auto text = machinery::reflect::ToJson(v);
  return text.ok() ? *text : "encode failed";
}

// Converts the object in to Out as the scheme's decoders do (registered
// functions first, then field by field).
template <typename Out, typename In>
base::Result<Out> Convert(const machinery::runtime::Scheme& scheme, const In& in) {
  machinery::runtime::Object src = machinery::runtime::Object::From(in);
  machinery::runtime::Object dst = machinery::runtime::Object::From(Out{});
  UNICORV_RETURN_IF_ERROR(scheme.Convert(src, &dst, nullptr));
  return *dst.As<Out>();
}

}  // namespace unicorv::pkg::apis::extensions::testing
