/*
 * Adds the v0 and v1beta1 kinds and conversions to the shared policy scheme once per process, then
 * hands out that scheme or its codecs. Both accessors run InitOnce first, so neither returns
 * before registration has finished.
 */
#include "pkg/apis/abac/latest/latest.h"

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "pkg/apis/abac/v0/types.h"
#include "pkg/apis/abac/v1beta1/types.h"

namespace unicorv::pkg::apis::abac::latest {

namespace {

void InitOnce() {
  static std::once_flag once;
  // Concurrent first callers block here until the one running the lambda is done.
  std::call_once(once, [] {
    for (auto* add : {&v0::AddKnownTypes, &v0::AddConversionFuncs, &v1beta1::AddKnownTypes,
                      &v1beta1::AddConversionFuncs}) {
      base::Status st = add(&PolicyScheme());
      if (!st.ok()) {
        base::LogError("registering the policy versions: {}", st.message());
        std::abort();
      }
    }
  });
}

}  // namespace

machinery::runtime::Scheme& Scheme() {
  InitOnce();
  return PolicyScheme();
}

const machinery::runtime::serializer::CodecFactory& Codecs() {
  InitOnce();
  return PolicyCodecs();
}

}  // namespace unicorv::pkg::apis::abac::latest
