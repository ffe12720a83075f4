// The image manager: before a container is created it makes sure the image
// is on the node, by the container's pull policy, with a per-pod-and-image
// back-off after failed pulls and an event on the container for every
// outcome. Pulls run one at a time on one worker (serialised) or on the
// callers' own threads, and may be throttled by a token bucket.
//
// Thread safety: EnsureImageExists may be called from any number of pod
// workers at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "client/util/flowcontrol/backoff.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::images {

namespace v1 = ::unicorv::pkg::api::v1;
namespace container = ::unicorv::pkg::corvlet::container;

// The image error values; their text becomes the container's waiting reason.
inline constexpr base::ErrorKind kErrImagePullBackOff{base::Code::kUnavailable, "ImagePullBackOff"};
inline constexpr base::ErrorKind kErrImageInspect{base::Code::kUnknown, "ImageInspectError"};
inline constexpr base::ErrorKind kErrImagePull{base::Code::kUnknown, "ErrImagePull"};
inline constexpr base::ErrorKind kErrImageNeverPull{base::Code::kFailedPrecondition, "ErrImageNeverPull"};
inline constexpr base::ErrorKind kErrRegistryUnavailable{base::Code::kUnavailable, "RegistryUnavailable"};
inline constexpr base::ErrorKind kErrInvalidImageName{base::Code::kInvalidArgument, "InvalidImageName"};
inline const base::Status& ErrImagePullBackOff() { return base::Sentinel<kErrImagePullBackOff>(); }
inline const base::Status& ErrImageInspect() { return base::Sentinel<kErrImageInspect>(); }
inline const base::Status& ErrImagePull() { return base::Sentinel<kErrImagePull>(); }
inline const base::Status& ErrImageNeverPull() { return base::Sentinel<kErrImageNeverPull>(); }
inline const base::Status& ErrRegistryUnavailable() { return base::Sentinel<kErrRegistryUnavailable>(); }
inline const base::Status& ErrInvalidImageName() { return base::Sentinel<kErrInvalidImageName>(); }

struct EnsureResult {
  std::string ImageRef;  // non-empty on success
  std::string Message;   // why, on failure
  base::Status Error;    // one of the image error values, or OK
};

class ImageManager {
 public:
  virtual ~ImageManager() = default;
  virtual EnsureResult EnsureImageExists(const v1::Pod& pod, const v1::Container& container,
                                         const std::vector<v1::Secret>& pull_secrets) = 0;
};

// `recorder`, `images` and `backoff` must outlive the manager. A rate of 0
// leaves pulls unthrottled; otherwise a pull without a token fails at once
// with "pull QPS exceeded.".
base::Result<std::unique_ptr<ImageManager>> NewImageManager(client::tools::record::EventRecorder* recorder,
                                                            container::ImageService* images,
                                                            client::util::flowcontrol::Backoff* backoff,
                                                            bool serialized, float qps, int burst);

// The image with the tag "latest" added when it has neither tag nor digest.
base::Result<std::string> ApplyDefaultImageTag(const std::string& image);

}  // namespace unicorv::pkg::corvlet::images
