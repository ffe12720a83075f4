// Request: one call being put together (verb, path pieces, parameters,
// headers, body) and its execution: Do (a decoded Result), DoRaw (bytes),
// Watch (events) and Stream (the open body).
//
// Builder calls chain; the first failure is kept and later builder calls do
// nothing; execution reports it without sending. Reads (GET) whose
// connection is reset, and answers 429 or 5xx with an integer Retry-After,
// are sent again, at most ten sends in all. Bodies are held whole, so every
// send carries the whole body.
//
// Thread safety: a request belongs to one thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/rest/backoff_manager.h"
#include "client/rest/client.h"
#include "client/rest/http_client.h"
#include "client/rest/result.h"
#include "client/rest/url_util.h"
#include "machinery/fields/fields.h"
#include "machinery/labels/labels.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/watch/watch.h"

namespace unicorv::client::rest {

// The messages of IsValidPathSegmentName; empty when acceptable.
std::vector<std::string> IsValidPathSegmentName(std::string_view name);

// The text form of a request URL, its path escaped (RFC 3986).
std::string URLText(const Url& u);

// Traces a body at verbosity 8, whole: Secret and token-review bodies are
// withheld, bodies with control bytes hex-dumped.
void LogBody(std::string_view prefix, std::string_view body);

class Request {
 public:
  Request(std::shared_ptr<HTTPClient> client, std::string verb, std::optional<Url> base_url,
          std::string_view versioned_api_path, ContentConfig content, Serializers serializers,
          std::unique_ptr<BackoffManager> backoff, std::shared_ptr<util::flowcontrol::RateLimiter> throttle,
          base::clock::Clock* clock = nullptr);
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  Request& Prefix(const std::vector<std::string>& segments);
  Request& Suffix(const std::vector<std::string>& segments);
  Request& Resource(std::string_view resource);
  Request& SubResource(const std::vector<std::string>& subresources);
  Request& Name(std::string_view name);
  Request& Namespace(std::string_view ns);
  Request& NamespaceIfScoped(std::string_view ns, bool scoped);
  Request& AbsPath(const std::vector<std::string>& segments);
  Request& RequestURI(std::string_view uri);
  Request& Param(std::string_view name, std::string_view value);
  Request& UintParam(std::string_view name, uint64_t value);
  Request& LabelsSelectorParam(const machinery::labels::Selector* s);
  Request& FieldsSelectorParam(const machinery::fields::Selector* s);
  Request& VersionedParams(const ObjectPtr& obj, const machinery::runtime::ParameterCodec& codec);
  Request& SetHeader(std::string_view key, std::string_view value);
  Request& Timeout(std::chrono::nanoseconds d);
  // The bytes themselves are the body.
  Request& Body(std::string data);
  // The whole file is the body.
  Request& BodyFile(const std::string& path);
  // The reader is read to its end now; the bytes are the body.
  Request& Body(BodyReader& reader);
  // Encoded with the client's encoder; Content-Type is the client's. A null
  // object leaves the request without a body.
  Request& Body(const ObjectPtr& obj);
  Request& Context(std::stop_token cancel);

  Url URL() const;
  // The URL with the name, namespace and parameter values as placeholders.
  Url FinalURLTemplate() const;
  const Error& err() const { return err_; }
  const Header& headers() const { return headers_; }

  Result Do();
  std::pair<std::string, Error> DoRaw();
  std::pair<std::shared_ptr<machinery::watch::Interface>, Error> Watch();
  std::pair<std::unique_ptr<BodyReader>, Error> Stream();
  // For a caller that sends the exchange itself (from the event loops):
  // what Do would send on its first try (before the sender's wrappers),
  // or the request's error; and the Result Do would make of an answer.
  base::Result<HTTPRequest> Prepared() const;
  Result Answered(HTTPResponse& res) const;

 private:
  struct Answer {
    HTTPResponse res;
    std::string method;
  };
  using Consumer = std::function<void(HTTPResponse&)>;

  void SetErr(Error e) {
    if (!err_) err_ = std::move(e);
  }
  void SetParam(std::string_view name, std::string value);
  void TryThrottle();
  Error Run(const Consumer& fn);
  HTTPRequest MakeHTTPRequest(const Url& url) const;
  Result TransformResponse(HTTPResponse& res, std::string method) const;
  Error TransformUnstructuredResponseError(HTTPResponse& res, const std::string& method,
                                           const std::string* body) const;
  Error NewUnstructuredResponseError(std::string_view body, bool is_text, int code, std::string_view method,
                                     int64_t retry_after) const;
  HTTPClient& Sender() const;
  Url ComposeURL(std::string_view name, std::string_view ns, const Params& params) const;

  std::shared_ptr<HTTPClient> client_;
  std::string verb_;
  std::optional<Url> baseURL_;
  ContentConfig content_;
  Serializers serializers_;
  std::string pathPrefix_;
  std::string subpath_;
  Params params_;
  Header headers_;
  std::string namespace_;
  bool namespaceSet_ = false;
  std::string resource_;
  std::string resourceName_;
  std::string subresource_;
  std::chrono::nanoseconds timeout_{0};
  Error err_;
  std::shared_ptr<const std::string> body_;
  std::stop_token ctx_;
  std::unique_ptr<BackoffManager> backoffMgr_;
  std::shared_ptr<util::flowcontrol::RateLimiter> throttle_;
  base::clock::Clock* clock_;
};

}  // namespace unicorv::client::rest
