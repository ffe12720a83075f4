// Cross-origin headers for the store's v2 client API: pages of an allowed
// origin may call it from a browser. With no allowed origins nothing is
// added.
//
// Thread safety: CORSInfo is a plain value; CORSHandler reads its shared
// CORSInfo on every request, so the set must not change while serving.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::hoard::pkg::cors {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

// The allowed origins; "*" allows every origin.
class CORSInfo {
 public:
  // Replaces the set by the comma-separated origins of `text` (spaces
  // trimmed, empty parts skipped). An origin other than "*" must parse as a
  // URL reference; otherwise nothing changes and the error is
  // "Invalid CORS origin: <parser error>".
  base::Status Set(std::string_view text);
  // The origins sorted and joined by ",".
  std::string String() const;
  bool OriginAllowed(const std::string& origin) const;
  bool Contains(const std::string& origin) const { return origins_.count(origin) > 0; }

 private:
  std::map<std::string, bool> origins_;
};

// Wraps a handler: adds the cross-origin headers for allowed origins and
// answers OPTIONS requests itself with 200 and no body.
class CORSHandler {
 public:
  CORSHandler(Handler handler, std::shared_ptr<const CORSInfo> info)
      : Handler_(std::move(handler)), Info_(std::move(info)) {}

  void ServeHTTP(const HttpRequest& req, HttpResponse& res) const;

 private:
  Handler Handler_;
  std::shared_ptr<const CORSInfo> Info_;
};

}  // namespace unicorv::hoard::pkg::cors
