// The runtime's images: fetched with the keyring's credentials, listed,
// read and removed.
//
// Thread safety: stateless over the core; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"

namespace unicorv::pkg::corvlet::rkt {

// The import order of images: the earlier import first (listings read it
// reversed, newest first).
bool SortByImportTime(const v1alpha::Image& a, const v1alpha::Image& b);

class ImageStore {
 public:
  explicit ImageStore(Core& core) : core_(core) {}

  base::Result<std::string> PullImage(const container::ImageSpec& image, const std::vector<v1::Secret>& pull_secrets);
  base::Result<std::string> GetImageRef(const container::ImageSpec& image);
  base::Result<std::vector<container::Image>> ListImages();
  base::Status RemoveImage(const container::ImageSpec& image);
  base::Result<container::ImageStats> ImageStats();
  base::Result<v1alpha::ListImagesResponse> ListMatchingImages(const std::string& image, bool detail);
  base::Result<std::string> GetImageManifest(const std::string& image);
  // The store ID of the newest image matching `image`; "cannot find the
  // image %q" when none does.
  base::Result<std::string> GetImageID(const std::string& image);

 private:
  Core& core_;
};

}  // namespace unicorv::pkg::corvlet::rkt
