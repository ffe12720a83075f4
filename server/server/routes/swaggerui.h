// The Swagger UI route: "/swagger-ui/", listed. It serves the published
// Swagger UI distribution embedded in the binary (swaggerui_files.h), with an
// initializer of our own that loads the server's /swagger.json. A build
// without the distribution serves a page of our own instead: it loads
// /swagger.json with the caller's credentials and lists every path with its
// operations, and links the document's JSON and protobuf forms.
//
// Thread safety: installed while the server is assembled.
#pragma once

#include <string_view>

#include "server/server/mux/pathrecorder.h"

namespace unicorv::server::server::routes {

// Serves the files under "/swagger-ui/" (the prefix stripped, as a file tree
// would be; "/swagger-ui/" itself is index.html); any other name is 404.
void InstallSwaggerUI(mux::PathRecorderMux& m);

// The media type a static file of the UI is served with, by its extension;
// text/plain for an unknown one.
std::string_view StaticFileContentType(std::string_view name);

}  // namespace unicorv::server::server::routes
