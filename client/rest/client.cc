/*
 * Builds a RESTClient from a base URL and a content configuration, and turns its verbs into
 * requests. NewRESTClient fills in defaults, chooses serializers for the content type, settles on
 * a rate limiter and stores the results in the client. Afterwards a verb method only hands those
 * parts to a new Request together with a back-off manager made for it.
 */
#include "client/rest/client.h"

#include <fmt/format.h>

#include "client/rest/request.h"
#include "client/rest/url_util.h"

namespace unicorv::client::rest {
namespace {

using machinery::runtime::schema::GroupVersions;
using machinery::runtime::kAPIVersionInternal;

// Needs GroupVersion and NegotiatedSerializer to be set, since both are dereferenced unchecked;
// NewRESTClient sees to that first.
base::Result<Serializers> CreateSerializers(const ContentConfig& config) {
  auto infos = config.NegotiatedSerializer->SupportedMediaTypes();
  auto mt = ParseMediaType(config.ContentType);
  if (!mt.ok()) {
    return base::InvalidArgument(fmt::format("the content type specified in the client configuration is not recognized: {}",
                                             mt.status().message()));
  }
  // The lookup uses only the parsed media type, so parameters in the configured content type do
  // not stop a match.
  auto [info, found] = machinery::runtime::SerializerInfoForMediaType(infos, mt->type);
  if (!found) return base::InvalidArgument(fmt::format("no serializers registered for {}", config.ContentType));
  // Encoding uses the configured version while decoding aims at internal ones: for group "apps"
  // the targets are the internal versions of "apps" and of the core group, whose name is empty.
  auto targets = std::make_shared<GroupVersions>(
      std::vector<GroupVersion>{GroupVersion(config.GroupVersion->Group, kAPIVersionInternal), GroupVersion("", kAPIVersionInternal)});
  auto gv = std::make_shared<GroupVersion>(*config.GroupVersion);
  auto ns = config.NegotiatedSerializer;
  Serializers s;
  s.Encoder = ns->EncoderForVersion(info.Serializer, gv);
  s.Decoder = ns->DecoderToVersion(info.Serializer, targets);
  // Captures by value, because the function is stored in the client and called after this one has
  // returned.
  s.RenegotiatedDecoder = [ns, infos, targets](const std::string& content_type, const std::map<std::string, std::string>&)
      -> base::Result<std::shared_ptr<const machinery::runtime::Decoder>> {
    auto [other, ok] = machinery::runtime::SerializerInfoForMediaType(infos, content_type);
    if (!ok) return base::InvalidArgument(fmt::format("serializer for {} not registered", content_type));
    return ns->DecoderToVersion(other.Serializer, targets);
  };
  // Without a stream form, StreamingSerializer and Framer stay null and the client is still built.
  if (info.StreamSerializer) {
    s.StreamingSerializer = info.StreamSerializer->Serializer;
    s.Framer = info.StreamSerializer->Framer;
  }
  return s;
}

}  // namespace

base::Result<std::shared_ptr<RESTClient>> NewRESTClient(Url base, std::string versioned_api_path, ContentConfig config,
                                                        float qps, int burst,
                                                        std::shared_ptr<util::flowcontrol::RateLimiter> rate_limiter,
                                                        std::shared_ptr<HTTPClient> client, base::clock::Clock* clock) {
  // A path of "/prefix" becomes "/prefix/" and an empty one "/", which keeps the rule stated on
  // the base field.
  if (base.path.empty() || base.path.back() != '/') base.path += "/";
  base.raw_query.clear();
  base.fragment.clear();
  // These defaults must come before CreateSerializers, which reads the version and the content
  // type. The version also has to be present for APIVersion, which dereferences it.
  if (!config.GroupVersion) config.GroupVersion = GroupVersion();
  if (config.ContentType.empty()) config.ContentType = kContentTypeJSON;
  if (!config.NegotiatedSerializer) return base::InvalidArgument("NegotiatedSerializer is required when initializing a RESTClient");
  UNICORV_ASSIGN_OR_RETURN(Serializers s, CreateSerializers(config));
  if (clock == nullptr) clock = &base::clock::RealClock::Get();
  std::shared_ptr<util::flowcontrol::RateLimiter> throttle = rate_limiter;
  // A given limiter wins over qps and burst. With no limiter and a qps of zero or less, throttle
  // stays null and requests are not held back.
  if (qps > 0 && !rate_limiter) {
    UNICORV_ASSIGN_OR_RETURN(throttle, util::flowcontrol::NewTokenBucketRateLimiterWithClock(qps, burst, clock));
  }
  auto c = std::make_shared<RESTClient>();
  c->base = std::move(base);
  c->versionedAPIPath = std::move(versioned_api_path);
  c->contentConfig = std::move(config);
  c->serializers = std::move(s);
  // A factory is stored rather than a manager, so the environment is read again for each request.
  // It holds only the clock's pointer, so the clock must outlive the client.
  c->createBackoffMgr = [clock] { return ReadExpBackoffConfig(clock); };
  c->Throttle = std::move(throttle);
  c->Client = std::move(client);
  c->clock = clock;
  return c;
}

// A client whose createBackoffMgr was left empty passes a null manager on to the request.
Request RESTClient::Verb(std::string verb) const {
  return Request(Client, std::move(verb), base, versionedAPIPath, contentConfig, serializers,
                 createBackoffMgr ? createBackoffMgr() : nullptr, Throttle, clock);
}
Request RESTClient::Get() const { return Verb("GET"); }
Request RESTClient::Post() const { return Verb("POST"); }
Request RESTClient::Put() const { return Verb("PUT"); }
Request RESTClient::Delete() const { return Verb("DELETE"); }
Request RESTClient::Patch(std::string_view patch_type) const {
  Request r = Verb("PATCH");
  r.SetHeader("Content-Type", patch_type);
  return r;
}

}  // namespace unicorv::client::rest
