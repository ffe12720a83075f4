// A GET answered with the body of another server's URL (a container's log
// from its node agent), and the check that turns that server's failures into
// API errors.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "machinery/api/errors/errors.h"
#include "server/registry/rest/rest.h"

namespace unicorv::server::registry::generic::rest {

namespace registryrest = ::unicorv::server::registry::rest;

// Decides whether a backend's answer may be streamed; reads (and so
// consumes) the body of a refusal.
class HttpResponseChecker {
 public:
  virtual ~HttpResponseChecker() = default;
  virtual registryrest::Error Check(base::http::BodyStream& response) const = 0;
};

// 200..206 pass. Otherwise at most kMaxBodyBytes of the body become the
// message: 500 an internal error, 400 a bad request, any other status the
// generic error of that code for the resource and name.
class GenericHttpResponseChecker final : public HttpResponseChecker {
 public:
  static constexpr size_t kMaxBodyBytes = 50000;
  GenericHttpResponseChecker(machinery::api::errors::QualifiedResource resource, std::string name)
      : resource_(std::move(resource)), name_(std::move(name)) {}
  registryrest::Error Check(base::http::BodyStream& response) const override;
  // The same check in two steps, for an answer read from the loops: whether
  // the head passes, and the error of one that does not, from at most
  // kMaxBodyBytes of its body.
  static bool Passes(const base::http::Response& head);
  registryrest::Error Refused(const base::http::Response& head, std::string body) const;

 private:
  machinery::api::errors::QualifiedResource resource_;
  std::string name_;
};

class LocationStreamer final : public registryrest::ResourceStreamer, public registryrest::LoopOpener {
 public:
  std::optional<std::string> location;  // absent: an empty answer (204)
  std::shared_ptr<base::http::Client> client;  // null: a client of default settings
  std::string bearer_token;  // sent as "Authorization: Bearer"; empty: none
  std::vector<std::pair<std::string, std::string>> headers;  // more of the request's, name and value
  std::string content_type;  // empty: the backend's
  bool flush = false;
  std::shared_ptr<const HttpResponseChecker> checker;  // null: any answer is streamed
  // The longest wait for the backend's answer header, past the dial: a
  // backend that takes the request and never answers fails the GET.
  std::chrono::milliseconds head_timeout{30000};

  // Both arguments are ignored: the backend decides the bytes.
  registryrest::StreamResult InputStream(const std::string& api_version, const std::string& accept) override;
  // The backend's answer head is waited for on the loops (its deadline as
  // above), and a refusal's body read there: no thread waits.
  bool OpensOnLoop() const override;
  void OpenOnLoop(std::stop_token gone, std::function<void(registryrest::LoopOpened)> done) override;

 private:
  base::http::Request BackendRequest() const;
  std::shared_ptr<base::http::Client> Client() const;
};

}  // namespace unicorv::server::registry::generic::rest
