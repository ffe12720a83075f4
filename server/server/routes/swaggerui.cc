/*
 * Answers requests below "/swagger-ui/" from memory. InstallSwaggerUI registers one prefix
 * handler, which cuts the prefix off the request path and looks for the rest in the embedded table
 * by exact name. With an empty table only the index is answered, by the built-in page; with a
 * filled one, the initializer script comes from the text here and not from the table. Send and
 * NotFound write the replies, and StaticFileContentType chooses the media type.
 */
#include "server/server/routes/swaggerui.h"

#include <algorithm>

#include "base/http/http.h"
#include "server/server/routes/swaggerui_files.h"

namespace unicorv::server::server::routes {
namespace {

namespace http = base::http;

// The distribution's own initializer loads an example document from outside;
// this one loads the server's, and turns the validator badge off (it would
// hand the document's address to an outside service).
constexpr std::string_view kInitializer = R"(window.onload = function () {
  window.ui = SwaggerUIBundle({
    url: "/swagger.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    validatorUrl: null,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
)";

// Type and body are copied into the response, so the views need to stay valid only for the
// duration of the call.
void Send(http::ServerRequest& r, http::ResponseWriter& w, std::string_view type, std::string_view body) {
  http::Response res{http::bh::status::ok, r.msg.version()};
  res.set(http::bh::field::content_type, std::string(type));
  // Tells browsers to hold to the declared type, which makes the extension table in
  // StaticFileContentType matter: a script sent as text/plain would not run.
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(body);
  // Derives the length header from the body, so it has to come after the body is set.
  res.prepare_payload();
  (void)w.Send(std::move(res));
}

// PlainError is not given the request, so the HTTP version is copied over from it here.
void NotFound(http::ServerRequest& r, http::ResponseWriter& w) {
  auto res = http::PlainError(404, "404 page not found");
  res.version(r.msg.version());
  (void)w.Send(std::move(res));
}

// Without the fetched distribution: no outside scripts or styles; the
// listing is built with textContent only, so nothing from the document is
// ever parsed as markup.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>API paths</title>
<style>body{font-family:sans-serif;margin:2em}code{font-size:90%}li{margin:.2em 0}
.m{display:inline-block;width:5em;font-weight:bold;text-transform:uppercase}</style></head>
<body><h1 id="title">API paths</h1>
<p>The document: <a href="/swagger.json">JSON</a>, <a href="/swagger-2.0.0.pb-v1">protobuf</a>,
<a href="/swagger-2.0.0.pb-v1.gz">protobuf, gzip</a>.</p>
<p id="status">Loading /swagger.json ...</p><ul id="paths"></ul>
<script>
"use strict";
fetch("/swagger.json", {credentials: "same-origin"}).then(function (r) {
  if (!r.ok) throw new Error(r.status + " " + r.statusText);
  return r.json();
}).then(function (doc) {
  var info = doc.info || {};
  document.getElementById("title").textContent = (info.title || "API") + " " + (info.version || "");
  var list = document.getElementById("paths");
  var paths = Object.keys(doc.paths || {});
  paths.forEach(function (p) {
    var item = doc.paths[p], li = document.createElement("li"), code = document.createElement("code");
    code.textContent = p;
    li.appendChild(code);
    var ops = document.createElement("ul");
    ["get", "put", "post", "delete", "options", "head", "patch"].forEach(function (m) {
      if (!item[m]) return;
      var op = document.createElement("li"), verb = document.createElement("span");
      verb.className = "m";
      verb.textContent = m;
      op.appendChild(verb);
      op.appendChild(document.createTextNode((item[m].operationId || "") +
          (item[m].summary || item[m].description ? " \u2014 " + (item[m].summary || item[m].description) : "")));
      ops.appendChild(op);
    });
    li.appendChild(ops);
    list.appendChild(li);
  });
  document.getElementById("status").textContent = paths.length + " paths";
}).catch(function (e) {
  document.getElementById("status").textContent = "Could not load /swagger.json: " + e.message;
});
</script></body></html>
)";

}  // namespace

// The comparison is case-sensitive and looks at the end of the name only: "a.min.js" is a script,
// while "a.js.map" matches nothing and falls through to plain text.
std::string_view StaticFileContentType(std::string_view name) {
  auto ends = [&](std::string_view s) { return name.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".png")) return "image/png";
  // Icons of the UI distribution; as text/plain a browser refuses them.
  if (ends(".svg")) return "image/svg+xml";
  return "text/plain; charset=utf-8";
}

void InstallSwaggerUI(mux::PathRecorderMux& m) {
  m.HandlePrefix("/swagger-ui/", [](http::ServerRequest& r, http::ResponseWriter& w) {
    // Relies on the path starting with the prefix: substr throws on a path shorter than its 12
    // characters. "/swagger-ui/a.css" leaves "a.css". The view points into r.path and is used only
    // within this call.
    std::string_view file = std::string_view(r.path).substr(std::string_view("/swagger-ui/").size());
    if (file.empty()) file = "index.html";
    auto files = SwaggerUIFiles();
    // The built-in page carries its style and script inline, so no other name needs an answer
    // here, not even the initializer.
    if (files.empty()) {
      if (file != "index.html") return NotFound(r, w);
      return Send(r, w, "text/html; charset=utf-8", kPage);
    }
    // Has to precede the table lookup, otherwise a file of the same name in the table would be
    // served instead.
    if (file == "swagger-initializer.js") return Send(r, w, StaticFileContentType(file), kInitializer);
    // Only the table's names: nothing outside it (no "..", no directories).
    auto it = std::find_if(files.begin(), files.end(), [&](const EmbeddedFile& f) { return f.name == file; });
    if (it == files.end()) return NotFound(r, w);
    Send(r, w, StaticFileContentType(it->name), it->data);
  });
}

}  // namespace unicorv::server::server::routes
