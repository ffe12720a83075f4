// The image operations of the runtime shim: list, inspect, pull and remove
// engine images.
//
// Thread safety: stateless over the engine client; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/service_options.h"

namespace unicorv::pkg::corvlet::devedaruza {

// The reference of a pulled image: its first repository digest, else its ID.
base::Result<std::string> GetImageRef(libdocker::Interface& client, const Ctx& ctx, const std::string& image);
// A pull's error as the node agent reads it: a registry gateway error (502,
// 503, 504) becomes "RegistryUnavailable: ..."; any other stays as it is.
base::Status FilterHTTPError(const base::Status& err, const std::string& image);

class ImageService {
 public:
  explicit ImageService(libdocker::Interface& client) : client_(client) {}

  base::Result<std::vector<rt::Image>> ListImages(const Ctx& ctx, const rt::ImageFilter* filter);
  // None for an image the engine does not have.
  base::Result<std::optional<rt::Image>> ImageStatus(const Ctx& ctx, const rt::ImageSpec& spec);
  // The pulled image's digest, else its ID.
  base::Result<std::string> PullImage(const Ctx& ctx, const rt::ImageSpec& spec, const rt::AuthConfig* auth);
  // Every tag of an image that has several; an image already gone is no error.
  base::Status RemoveImage(const Ctx& ctx, const rt::ImageSpec& spec);

 private:
  libdocker::Interface& client_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
