// The Swagger UI route: "/swagger-ui/", listed. We ship no third party's UI
// files; the page is our own: it loads /swagger.json with the caller's
// credentials and lists every path with its operations (method, operation
// id, summary), and links the document's JSON and protobuf forms.
//
// Thread safety: installed while the server is assembled.
#pragma once

#include "server/server/mux/pathrecorder.h"

namespace unicorv::server::server::routes {

// Serves the page at "/swagger-ui/" and "/swagger-ui/index.html" (the prefix
// stripped, as a file tree would be); any other file under it is 404.
void InstallSwaggerUI(mux::PathRecorderMux& m);

}  // namespace unicorv::server::server::routes
