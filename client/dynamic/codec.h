// The codecs of the untyped client: objects as nested maps in JSON, options
// as query values.
#pragma once

#include <memory>

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/parameter_codec.h"

namespace unicorv::client::dynamic {

namespace runtime = machinery::runtime;

// Untyped JSON both ways; an answer of kind "Status" (any letter case) is
// read as a Status record so that failures surface as errors.
class DynamicCodec final : public runtime::Serializer {
 public:
  base::Result<runtime::DecodeResult> Decode(std::string_view data, const runtime::GroupVersionKind* defaults,
                                             const runtime::ObjectPtr& into) const override;
  base::Status Encode(const runtime::Object& obj, std::string* out) const override;
};

// Options to query values by their JSON names; the version is not used.
class DynamicParameterCodec final : public runtime::ParameterCodec {
 public:
  base::Status DecodeParameters(const runtime::QueryValues& params, const runtime::GroupVersion& from,
                                runtime::Object* into) const override;
  base::Result<runtime::QueryValues> EncodeParameters(const runtime::ObjectPtr& obj,
                                                      const runtime::GroupVersion& to) const override;
};
const runtime::ParameterCodec& DefaultParameterCodec();

// Encodes with `codec` for the target version, and for the core "v1" when
// the target version does not register the options kind.
class VersionedParameterEncoderWithV1Fallback final : public runtime::ParameterCodec {
 public:
  explicit VersionedParameterEncoderWithV1Fallback(const runtime::ParameterCodec* codec) : codec_(codec) {}
  base::Status DecodeParameters(const runtime::QueryValues& params, const runtime::GroupVersion& from,
                                runtime::Object* into) const override;
  base::Result<runtime::QueryValues> EncodeParameters(const runtime::ObjectPtr& obj,
                                                      const runtime::GroupVersion& to) const override;

 private:
  const runtime::ParameterCodec* codec_;
};
// The shared encoder over the client library's parameter codec.
const runtime::ParameterCodec& VersionedParameterEncoderWithV1FallbackInstance();

}  // namespace unicorv::client::dynamic
