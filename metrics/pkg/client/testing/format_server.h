// Test helper for the metrics clients: a loopback server answering every
// request with one object, written in the first media type of the request's
// Accept header that the codec factory of a scheme serializes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/http/test_util.h"
#include "client/rest/config.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::metrics::pkg::client::testing {

class FormatServer {
 public:
  // `add` registers the object's kinds; `json` is the object, kind included.
  FormatServer(base::Status (*add)(machinery::runtime::Scheme*), std::string_view json)
      : scheme_(std::make_unique<machinery::runtime::Scheme>()) {
    (void)add(scheme_.get());
    machinery::apis::meta::v1::AddToGroupVersion(scheme_.get(), machinery::runtime::GroupVersion("", "v1"));
    codecs_ = std::make_unique<machinery::runtime::serializer::CodecFactory>(scheme_.get());
    auto decoded = codecs_->UniversalDeserializer()->Decode(json, nullptr, nullptr);
    if (decoded.ok()) object_ = decoded->object;
    server_ = std::make_unique<base::http::testing::TestServer>(
        [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Answer(r, w); });
  }
  bool Decoded() const { return object_ != nullptr; }
  // A configuration for this server asking for `content_type`.
  ::unicorv::client::rest::Config Config(const char* content_type) const {
    ::unicorv::client::rest::Config c;
    c.Host = server_->Url("");
    c.QPS = -1;
    c.ContentType = content_type;
    return c;
  }
  // The formats a client may ask for.
  static constexpr const char* kContentTypes[] = {"application/vnd.corvane.protobuf", "application/yaml",
                                                  "application/json"};

 private:
  void Answer(base::http::ServerRequest& r, base::http::ResponseWriter& w) const {
    namespace bh = base::http::bh;
    std::string accept(r.msg[bh::field::accept]);
    std::string media = accept.substr(0, accept.find(','));
    base::http::Response res{bh::status::not_acceptable, 11};
    for (const auto& info : codecs_->SupportedMediaTypes()) {
      if (info.MediaType != media) continue;
      std::string body;
      if (auto s = info.Serializer->Encode(*object_, &body); !s.ok()) {
        res.result(bh::status::internal_server_error);
        body = s.ToString();
      } else {
        res.result(bh::status::ok);
      }
      res.body() = std::move(body);
      res.set(bh::field::content_type, media);
    }
    (void)w.Send(std::move(res));
  }

  std::unique_ptr<machinery::runtime::Scheme> scheme_;
  std::unique_ptr<machinery::runtime::serializer::CodecFactory> codecs_;
  machinery::runtime::ObjectPtr object_;
  std::unique_ptr<base::http::testing::TestServer> server_;
};

}  // namespace unicorv::metrics::pkg::client::testing
