// Reads arbitrary bytes as an external volume driver's answer: only a
// "Success" answer is success, "Not supported" is its own error, and every
// other answer fails; the options written to a driver, secrets left out, stay
// one JSON object whatever the keys and values hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <rapidjson/document.h>

#include "pkg/volume/flexvolume/driver_call.h"

using namespace unicorv::pkg::volume::flexvolume;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto st = HandleCmdResponse("mount", in);
  if (st.ok() && st->Status != kStatusSuccess) std::abort();
  if (!st.ok() && IsCmdNotSupportedErr(st.status()) && in.find(kStatusNotSupported) == std::string::npos) std::abort();

  // The same bytes split into a key and a value of the options object.
  const size_t half = size / 2;
  OptionsForDriver options{{in.substr(0, half), in.substr(half)}, {"corvane.internal/secret/key", "s3cret"}};
  const std::string encoded = EncodeOptions(WithoutSecrets(options));
  rapidjson::Document doc;
  doc.Parse(encoded.data(), encoded.size());
  if (doc.HasParseError() || !doc.IsObject()) std::abort();
  if (encoded.find("s3cret") != std::string::npos && in.find("s3cret") == std::string::npos) std::abort();
  return 0;
}
