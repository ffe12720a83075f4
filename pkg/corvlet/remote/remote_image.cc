/*
 * Carries image calls to the container runtime over gRPC and turns its answers into plain results.
 * A call that goes out follows one path: a fresh call context, a request, the stub call, then a
 * check of the answer where there is one to check, with gRPC failures converted by FromGrpc,
 * logged and returned. Listing, status and removal run under the request time-out, whereas a pull
 * runs until it ends or is cancelled. NewRemoteImageService resolves the endpoint, dials it and
 * hands the channel to the client.
 */
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/remote/remote.h"
#include "pkg/corvlet/remote/utils.h"
#include "pkg/corvlet/util/endpoint.h"

namespace unicorv::pkg::corvlet::remote {
namespace {

using base::strings::Quote;
namespace rt = ::runtime;
using Duration = std::chrono::nanoseconds;

class RemoteImageService final : public apis::cri::ImageManagerService {
 public:
  RemoteImageService(std::shared_ptr<grpc::Channel> ch, Duration timeout, std::stop_token cancel)
      : timeout_(RequestTimeoutOf(timeout)), cancel_(std::move(cancel)), client_(rt::ImageService::NewStub(ch)) {}

  base::Result<std::vector<rt::Image>> ListImages(const rt::ImageFilter* filter) override {
    // A gRPC client context serves one call only, so each method makes its own.
    CallContext ctx(timeout_);
    rt::ListImagesRequest req;
    // Without a filter the field stays unset, and the log line below prints it as empty text.
    if (filter) *req.mutable_filter() = *filter;
    rt::ListImagesResponse resp;
    if (auto s = client_->ListImages(ctx.get(), req, &resp); !s.ok()) {
      auto err = FromGrpc(s);
      base::LogError("ListImages with filter {} from image service failed: {}", Quote(req.filter().ShortDebugString()),
                     err.message());
      return err;
    }
    return std::vector<rt::Image>(resp.images().begin(), resp.images().end());
  }

  base::Result<std::shared_ptr<rt::Image>> ImageStatus(const rt::ImageSpec& image) override {
    CallContext ctx(timeout_);
    rt::ImageStatusRequest req;
    *req.mutable_image() = image;
    rt::ImageStatusResponse resp;
    if (auto s = client_->ImageStatus(ctx.get(), req, &resp); !s.ok()) {
      auto err = FromGrpc(s);
      base::LogError("ImageStatus {} from image service failed: {}", Quote(image.image()), err.message());
      return err;
    }
    // No image in the answer is not an error: the caller gets OK with a null pointer and has to
    // test for it.
    if (!resp.has_image()) return std::shared_ptr<rt::Image>();
    if (resp.image().id().empty() || resp.image().size() == 0) {
      std::string msg = "Id or size of image " + Quote(image.image()) + " is not set";
      base::LogError("ImageStatus failed: {}", msg);
      return base::InvalidArgument(msg);
    }
    return std::make_shared<rt::Image>(std::move(*resp.mutable_image()));
  }

  base::Result<std::string> PullImage(const rt::ImageSpec& image, const rt::AuthConfig* auth) override {
    CallContext ctx(Duration::zero());  // a pull has no deadline, only the stop
    // Declared after ctx, so it is destroyed first, and its destructor waits for a callback
    // running on another thread; ctx therefore outlives any TryCancel. If the stop was requested
    // earlier, the callback runs here at once, and the call is cancelled as it starts.
    std::stop_callback cancel(cancel_, [&ctx] { ctx.get()->TryCancel(); });
    rt::PullImageRequest req;
    *req.mutable_image() = image;
    if (auth) *req.mutable_auth() = *auth;
    rt::PullImageResponse resp;
    if (auto s = client_->PullImage(ctx.get(), req, &resp); !s.ok()) {
      auto err = FromGrpc(s);
      base::LogError("PullImage {} from image service failed: {}", Quote(image.image()), err.message());
      return err;
    }
    // The reference is what the caller gets back, so an OK answer without one is turned into an
    // error.
    if (resp.image_ref().empty()) {
      std::string msg = "imageRef of image " + Quote(image.image()) + " is not set";
      base::LogError("PullImage failed: {}", msg);
      return base::InvalidArgument(msg);
    }
    return resp.image_ref();
  }

  base::Status RemoveImage(const rt::ImageSpec& image) override {
    CallContext ctx(timeout_);
    rt::RemoveImageRequest req;
    *req.mutable_image() = image;
    rt::RemoveImageResponse resp;
    if (auto s = client_->RemoveImage(ctx.get(), req, &resp); !s.ok()) {
      auto err = FromGrpc(s);
      base::LogError("RemoveImage {} from image service failed: {}", Quote(image.image()), err.message());
      return err;
    }
    return base::OkStatus();
  }

  base::Result<rt::ImageFsInfoResponse> ImageFsInfo(const rt::ImageFsInfoRequest&) override {
    return base::Unimplemented("not implemented");
  }

 private:
  const Duration timeout_;
  const std::stop_token cancel_;
  std::unique_ptr<rt::ImageService::Stub> client_;
};

}  // namespace

base::Result<std::unique_ptr<apis::cri::ImageManagerService>> NewRemoteImageService(const std::string& endpoint,
                                                                                    Duration timeout,
                                                                                    std::stop_token cancel) {
  UNICORV_V(3)("Connecting to image service {}", endpoint);
  // A bad endpoint returns from here, before a channel is made.
  UNICORV_ASSIGN_OR_RETURN(auto path, util::GetAddressAndDialer(endpoint));
  auto ch = Dial(path);
  return std::unique_ptr<apis::cri::ImageManagerService>(std::make_unique<RemoteImageService>(ch, timeout, std::move(cancel)));
}

}  // namespace unicorv::pkg::corvlet::remote
