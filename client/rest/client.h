// RESTClient: the immutable, shared maker of requests against one API group
// version of a server. Every call starts with a verb (Get, Post, ...), which
// gives a fresh Request with its own back-off manager.
//
// Thread safety: a RESTClient may be shared by any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "client/rest/backoff_manager.h"
#include "client/rest/http_client.h"
#include "client/util/flowcontrol/throttle.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/runtime/serializer/streaming/streaming.h"
#include "machinery/util/net/url.h"

namespace unicorv::client::rest {

using machinery::runtime::GroupVersion;
using machinery::runtime::serializer::NegotiatedSerializer;

inline constexpr char kContentTypeJSON[] = "application/json";

struct ContentConfig {
  std::string AcceptContentTypes;  // the Accept header; "" : ContentType + ", */*"
  std::string ContentType;         // "" : application/json
  std::optional<machinery::runtime::GroupVersion> GroupVersion;  // NOLINT
  std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> NegotiatedSerializer;
};

struct Serializers {
  std::shared_ptr<const machinery::runtime::Encoder> Encoder;
  // Into the internal version of the client's group (and of the core group).
  std::shared_ptr<const machinery::runtime::Decoder> Decoder;
  // Absent when the content type has no stream form.
  std::shared_ptr<const machinery::runtime::Serializer> StreamingSerializer;
  std::shared_ptr<const machinery::runtime::Framer> Framer;
  // A decoder for an answer of another content type.
  std::function<base::Result<std::shared_ptr<const machinery::runtime::Decoder>>(
      const std::string& content_type, const std::map<std::string, std::string>& params)>
      RenegotiatedDecoder;
};

class Request;

class RESTClient : public std::enable_shared_from_this<RESTClient> {
 public:
  Request Verb(std::string verb) const;
  Request Get() const;
  Request Post() const;
  Request Put() const;
  Request Delete() const;
  // Content-Type is the patch type.
  Request Patch(std::string_view patch_type) const;

  machinery::runtime::GroupVersion APIVersion() const { return *contentConfig.GroupVersion; }
  std::shared_ptr<util::flowcontrol::RateLimiter> GetRateLimiter() const { return Throttle; }

  Url base;  // path ends in "/", no query or fragment
  std::string versionedAPIPath;
  ContentConfig contentConfig;
  rest::Serializers serializers;
  std::function<std::unique_ptr<BackoffManager>()> createBackoffMgr;
  std::shared_ptr<util::flowcontrol::RateLimiter> Throttle;  // null: not throttled
  std::shared_ptr<HTTPClient> Client;                        // null: DefaultHTTPClient()
  base::clock::Clock* clock = nullptr;
};

// QPS > 0 without a rate limiter makes a token bucket (a burst below 1 is
// refused); otherwise the given limiter, which may be null.
base::Result<std::shared_ptr<RESTClient>> NewRESTClient(Url base, std::string versioned_api_path, ContentConfig config,
                                                        float qps, int burst,
                                                        std::shared_ptr<util::flowcontrol::RateLimiter> rate_limiter,
                                                        std::shared_ptr<HTTPClient> client,
                                                        base::clock::Clock* clock = nullptr);

}  // namespace unicorv::client::rest
