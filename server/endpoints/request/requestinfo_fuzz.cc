// Arbitrary methods, paths and queries: the parser never crashes, and what
// it reports stays consistent with the path it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/endpoints/request/requestinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using unicorv::server::endpoints::request::RequestInfo;
  using unicorv::server::endpoints::request::RequestInfoFactory;
  // method NUL path NUL query
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\0');
  std::string_view method = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  size_t b = rest.find('\0');
  std::string_view path = rest.substr(0, b);
  std::string_view query = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  static const RequestInfoFactory factory;
  RequestInfo info;
  auto st = factory.Parse(method, path, query, path, info);
  if (info.Path != path) std::abort();
  if (!st.ok()) return 0;
  if (!info.IsResourceRequest && !(info.Resource.empty() && info.Parts.empty())) std::abort();
  if (!info.Name.empty() && info.Parts.size() < 2) std::abort();
  if (!info.Subresource.empty() && info.Parts.size() < 3) std::abort();
  return 0;
}
