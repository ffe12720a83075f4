/*
 * Converts scheduler policies between text and the internal Policy type. Scheme() registers the
 * internal and v1 types once, and Codec() builds on it a JSON codec that DecodePolicy and
 * EncodePolicy share. Both are created on first use and kept for the life of the process.
 */
#include "plugin/pkg/scheduler/api/latest/latest.h"

#include "base/log.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/serializer/json/json.h"
#include "machinery/runtime/serializer/versioning/versioning.h"
#include "plugin/pkg/scheduler/api/types.h"
#include "plugin/pkg/scheduler/api/v1/types.h"

namespace unicorv::plugin::pkg::scheduler::api::latest {

namespace runtime = machinery::runtime;

runtime::Scheme& Scheme() {
  static runtime::Scheme* s = [] {
    // Never freed, so the raw pointers the codec keeps to it stay valid until the process exits.
    auto* s = new runtime::Scheme();
    if (auto st = api::SchemeBuilder().AddToScheme(s); !st.ok()) base::LogFatal("{}", st.message());
    if (auto st = api::v1::SchemeBuilder().AddToScheme(s); !st.ok()) base::LogFatal("{}", st.message());
    const auto* tm = machinery::reflect::TypeOf<metav1::TypeMeta>();
    s->AddIgnoredConversionType(tm, tm);
    return s;
  }();
  return *s;
}

std::shared_ptr<runtime::Codec> Codec() {
  static std::shared_ptr<runtime::Codec> c = [] {
    const runtime::Scheme* s = &Scheme();
    auto json = runtime::serializer::json::NewSerializer(s, s, /*pretty=*/true);
    runtime::serializer::versioning::CodecParts p;
    p.encoder = json;
    p.decoder = json;
    // The deleter does nothing because the scheme is not owned here; a normal one would delete the
    // shared scheme along with the codec.
    p.convertor = std::shared_ptr<const runtime::ObjectConvertor>(s, [](const runtime::ObjectConvertor*) {});
    p.creater = s;
    p.copier = s;
    p.typer = s;
    p.defaulter = s;
    // Text is written as v1, while decoding converts what it reads to the internal version.
    p.encode_version = std::make_shared<runtime::GroupVersion>(api::v1::SchemeGroupVersion());
    p.decode_version = std::make_shared<runtime::GroupVersion>(api::SchemeGroupVersion());
    return runtime::serializer::versioning::NewCodec(std::move(p));
  }();
  return c;
}

base::Result<Policy> DecodePolicy(std::string_view data) {
  auto into = runtime::MakeObject(Policy{});
  // A decoding error returns here, so the caller gets either a fully decoded policy or the error.
  UNICORV_RETURN_IF_ERROR(runtime::DecodeInto(*Codec(), data, into));
  return *into->As<Policy>();
}

base::Result<std::string> EncodePolicy(const Policy& policy) {
  return runtime::Encode(*Codec(), runtime::Object::From(policy));
}

}  // namespace unicorv::plugin::pkg::scheduler::api::latest
