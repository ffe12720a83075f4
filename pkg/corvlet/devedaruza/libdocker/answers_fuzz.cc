// Reads arbitrary bytes as the engine's JSON answers the client decodes
// (container and image inspection, listings, version and info): an answer
// that decodes must encode and decode back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "machinery/reflect/json.h"
#include "pkg/corvlet/devedaruza/libdocker/types.h"

using namespace unicorv::pkg::corvlet::devedaruza::libdocker;
namespace reflect = ::unicorv::machinery::reflect;

namespace {

template <typename T>
void RoundTrip(std::string_view in) {
  T v;
  if (!reflect::FromJson(in, &v).ok()) return;
  auto text = reflect::ToJson(v);
  if (!text.ok()) std::abort();
  T back;
  if (!reflect::FromJson(*text, &back).ok() || !(back == v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<EngineContainerDetails>(in);
  RoundTrip<EngineImageDetails>(in);
  RoundTrip<std::vector<EngineContainerSummary>>(in);
  RoundTrip<std::vector<EngineImageSummary>>(in);
  RoundTrip<EngineVersion>(in);
  RoundTrip<EngineInfo>(in);
  return 0;
}
