/*
 * Implements the conversions between wire data and untyped objects, and between option records and
 * query values. Object decoding and encoding go through the shared unstructured JSON scheme, with
 * one extra step on decode that turns status answers into typed records. The parameter codecs work
 * in one direction only: they encode, and refuse to decode. The fallback encoder wraps another
 * codec and may call it twice for one request.
 */
#include "client/dynamic/codec.h"

#include "base/strings/text.h"
#include "client/corvane/scheme/scheme.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/apis/meta/v1/unstructured/unstructured.h"
#include "machinery/conversion/queryparams/convert.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::client::dynamic {

namespace metav1 = machinery::apis::meta::v1;
namespace us = machinery::apis::meta::v1::unstructured;

base::Result<runtime::DecodeResult> DynamicCodec::Decode(std::string_view data, const runtime::GroupVersionKind* defaults,
                                                         const runtime::ObjectPtr& into) const {
  UNICORV_ASSIGN_OR_RETURN(auto got, us::UnstructuredJSONSchemeInstance().Decode(data, defaults, into));
  // A result that is already a Status skips the second parse. Lowercasing the kind lets "STATUS"
  // and "status" match alike.
  if (got.object && !got.object->As<metav1::Status>() && got.kind &&
      base::strings::ToLower(got.kind->Kind) == "status") {
    metav1::Status s;
    // Parses the original bytes again instead of converting the nested map, so a malformed status
    // fails the whole decode.
    UNICORV_RETURN_IF_ERROR(machinery::reflect::FromJson(data, &s));
    got.object = runtime::MakeObject(std::move(s));
  }
  return got;
}

base::Status DynamicCodec::Encode(const runtime::Object& obj, std::string* out) const {
  return us::UnstructuredJSONSchemeInstance().Encode(obj, out);
}

base::Status DynamicParameterCodec::DecodeParameters(const runtime::QueryValues&, const runtime::GroupVersion&,
                                                     runtime::Object*) const {
  return base::Unimplemented("DecodeParameters not implemented on dynamic parameterCodec");
}

base::Result<runtime::QueryValues> DynamicParameterCodec::EncodeParameters(const runtime::ObjectPtr& obj,
                                                                         const runtime::GroupVersion&) const {
  // Absent options mean no query parameters, not an error.
  if (!obj || obj->empty()) return runtime::QueryValues{};
  return machinery::conversion::queryparams::Convert(obj->type(), obj->record());
}

const runtime::ParameterCodec& DefaultParameterCodec() {
  static const DynamicParameterCodec c;
  return c;
}

base::Status VersionedParameterEncoderWithV1Fallback::DecodeParameters(const runtime::QueryValues&,
                                                                       const runtime::GroupVersion&,
                                                                       runtime::Object*) const {
  return base::Unimplemented("DecodeParameters not implemented on versionedParameterEncoderWithV1Fallback");
}

base::Result<runtime::QueryValues> VersionedParameterEncoderWithV1Fallback::EncodeParameters(
    const runtime::ObjectPtr& obj, const runtime::GroupVersion& to) const {
  auto out = codec_->EncodeParameters(obj, to);
  // Only a not-registered error earns the second attempt; any other failure is returned as it
  // came.
  if (!out.ok() && runtime::IsNotRegisteredError(out.status())) {
    return codec_->EncodeParameters(obj, runtime::GroupVersion("", "v1"));
  }
  return out;
}

const runtime::ParameterCodec& VersionedParameterEncoderWithV1FallbackInstance() {
  // Holds just a pointer to the client library's codec, which therefore has to live as long as
  // this static.
  static const VersionedParameterEncoderWithV1Fallback c(&corvane::scheme::ClientParameterCodec());
  return c;
}

}  // namespace unicorv::client::dynamic
