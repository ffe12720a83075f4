#include "server/server/routes/swaggerui.h"

#include "base/http/http.h"

namespace unicorv::server::server::routes {
namespace {

namespace http = base::http;

// No outside scripts or styles; the listing is built with textContent only,
// so nothing from the document is ever parsed as markup.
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

void InstallSwaggerUI(mux::PathRecorderMux& m) {
  m.HandlePrefix("/swagger-ui/", [](http::ServerRequest& r, http::ResponseWriter& w) {
    std::string_view file = std::string_view(r.path).substr(std::string_view("/swagger-ui/").size());
    if (!file.empty() && file != "index.html") {
      auto res = http::PlainError(404, "404 page not found");
      res.version(r.msg.version());
      (void)w.Send(std::move(res));
      return;
    }
    http::Response res{http::bh::status::ok, r.msg.version()};
    res.set(http::bh::field::content_type, "text/html; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(kPage);
    res.prepare_payload();
    (void)w.Send(std::move(res));
  });
}

}  // namespace unicorv::server::server::routes
