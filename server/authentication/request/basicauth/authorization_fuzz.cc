// Arbitrary "Authorization" values: the Basic parser never crashes and only
// reads the exact "Basic " scheme.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/authentication/request/basicauth/basicauth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace req = unicorv::server::authentication::request;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto basic = req::basicauth::ParseBasic(in);
  if (basic && !in.starts_with("Basic ")) std::abort();
  return 0;
}
