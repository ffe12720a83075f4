// The files of the Swagger UI distribution, embedded at build time from
// third_party/swagger-ui (scripts/swagger_ui.sh fetches it; the build
// generates the table with scripts/embed_files.py). Empty when the
// distribution was not fetched.
//
// Thread safety: constant data.
#pragma once

#include <span>
#include <string_view>

namespace unicorv::server::server::routes {

struct EmbeddedFile {
  std::string_view name;  // relative to the distribution's root
  std::string_view data;
};

std::span<const EmbeddedFile> SwaggerUIFiles();
// The distribution's version, empty without it.
std::string_view SwaggerUIVersion();

}  // namespace unicorv::server::server::routes
