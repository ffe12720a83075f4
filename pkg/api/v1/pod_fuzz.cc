// Feeds arbitrary bytes to the pod decode, default and convert path and to
// the image reference parser. Conversions must never change their source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machinery/reflect/json.h"
#include "pkg/api/v1/conversion.h"
#include "pkg/api/v1/defaults.h"

using namespace unicorv::pkg::api;  // NOLINT(build/namespaces)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)v1::ParseImageName(text);
  v1::Pod pod;
  if (!unicorv::machinery::reflect::FromJson(text, &pod).ok()) return 0;
  v1::SetObjectDefaults_Pod(&pod);
  const v1::Pod before = pod;
  Pod internal;
  if (!v1::Convert_v1_Pod_To_api_Pod(pod, &internal).ok()) {
    if (!(pod == before)) std::abort();
    return 0;
  }
  if (!(pod == before)) std::abort();
  v1::Pod back;
  if (!v1::Convert_api_Pod_To_v1_Pod(internal, &back).ok()) std::abort();
  (void)unicorv::machinery::reflect::ToJson(back);
  return 0;
}
