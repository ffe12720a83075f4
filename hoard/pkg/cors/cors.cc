/*
 * Decides which browser origins get cross-origin headers and adds them around a wrapped handler.
 * CORSInfo::Set parses the configured list into a set, which CORSHandler::ServeHTTP consults on
 * each request before passing it on.
 */
#include "hoard/pkg/cors/cors.h"

#include <vector>

#include "hoard/pkg/types/url.h"
#include "base/strings/text.h"

namespace unicorv::hoard::pkg::cors {
namespace {

// Beast's insert adds a field beside an existing one of the same name, so this must run at most
// once per response.
void AddHeaders(HttpResponse& res, const std::string& origin) {
  res.insert("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE");
  res.insert("Access-Control-Allow-Origin", origin);
  res.insert("Access-Control-Allow-Headers", "accept, content-type, authorization");
}

}  // namespace

base::Status CORSInfo::Set(std::string_view text) {
  std::map<std::string, bool> next;
  size_t i = 0;
  // The bound is inclusive so that an empty last part ends the loop normally: for "a," i goes 0,
  // 2, 3.
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = base::strings::TrimSpace(text.substr(i, j - i));
    i = j + 1;
    if (part.empty()) continue;
    if (part != "*") {
      auto u = types::ParseURL(part);
      if (!u.ok()) return base::InvalidArgument("Invalid CORS origin: " + u.status().message());
    }
    next[std::string(part)] = true;
  }
  // Reached once every part has parsed, so an error above leaves the old set in place.
  origins_ = std::move(next);
  return base::OkStatus();
}

std::string CORSInfo::String() const {
  std::string out;
  for (const auto& [origin, _] : origins_) {
    if (!out.empty()) out += ",";
    out += origin;
  }
  return out;
}

bool CORSInfo::OriginAllowed(const std::string& origin) const {
  return Contains("*") || Contains(origin);
}

void CORSHandler::ServeHTTP(const HttpRequest& req, HttpResponse& res) const {
  if (Info_->Contains("*")) {
    AddHeaders(res, "*");
  } else {
    // A missing header reads as an empty string, which Set never stores, so such a request gets no
    // headers.
    std::string origin(req["Origin"]);
    if (Info_->Contains(origin)) AddHeaders(res, origin);
  }
  if (req.method() == boost::beast::http::verb::options) {
    res.result(boost::beast::http::status::ok);
    res.body().clear();
    res.prepare_payload();
    return;
  }
  Handler_(req, res);
}

}  // namespace unicorv::hoard::pkg::cors
