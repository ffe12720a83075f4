// The runtime manager's images: pulls with the pod's credentials, the
// image reference and user, listing, removal and the space images take.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/corvruntime/corvruntime.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace v1 = ::unicorv::pkg::api::v1;

class RuntimeImages {
 public:
  // Both outlive the images (the manager holds them); no credentials:
  // anonymous pulls.
  RuntimeImages(cri::ImageManagerService& service, container::PullCredentials* credentials)
      : service_(service), credentials_(credentials) {}

  // Each of the credentials for the image's repository in turn; their
  // failures together when none works.
  base::Result<std::string> Pull(const container::ImageSpec& image, const std::vector<v1::Secret>& secrets);
  // The image's first repository digest, else its ID; empty: not present.
  base::Result<std::string> Ref(const container::ImageSpec& image);
  base::Result<std::vector<container::Image>> List();
  base::Status Remove(const container::ImageSpec& image);
  base::Result<container::ImageStats> Stats();
  // The image's user: its UID, else its user name, else root.
  base::Result<std::pair<std::optional<int64_t>, std::string>> User(const std::string& image);

 private:
  cri::ImageManagerService& service_;
  container::PullCredentials* credentials_;
};

}  // namespace unicorv::pkg::corvlet::corvruntime
