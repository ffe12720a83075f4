// Arbitrary "Authorization" values: the bearer parser never crashes, and a
// token it finds is one space-free part of the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/authentication/request/bearertoken/bearertoken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace req = unicorv::server::authentication::request;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view token = req::bearertoken::TokenOf(in);
  if (!token.empty() && (token.find(' ') != std::string_view::npos || in.find(token) == std::string_view::npos)) {
    std::abort();
  }
  return 0;
}
