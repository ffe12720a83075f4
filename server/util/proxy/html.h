// Links inside HTML answers of a proxied backend: the attributes that hold
// URLs are given to a rewriter, so links into the backend point back through
// the proxy path. Everything else is copied byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::server::util::proxy {

// Rewrites the URL-holding attributes (a href, img src, form action, ...) of
// every start and self-closing tag in `html`; a rewritten tag is written
// from its parsed form (names in lower case, values escaped in double
// quotes). Text, end tags, comments, doctypes and the content of script and
// style elements are copied as they came.
std::string RewriteHTML(std::string_view html, const std::function<std::string(std::string_view)>& rewrite);

// gzip of `data`, and its inverse, which reads every member of a body of
// several; Gunzip fails past `limit` bytes of output (a small body that
// expands without bound) or on a broken stream.
base::Result<std::string> Gunzip(std::string_view data, size_t limit);
base::Result<std::string> Gzip(std::string_view data);

}  // namespace unicorv::server::util::proxy
