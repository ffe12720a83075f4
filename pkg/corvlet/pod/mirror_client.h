// Mirror pods: the copies of static pods the agent makes in the API server
// so that the cluster sees them.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::pod {

namespace v1 = ::unicorv::pkg::api::v1;

class MirrorClient {
 public:
  virtual ~MirrorClient() = default;
  // Creates the mirror of `pod`, carrying its hash in the mirror annotation.
  virtual base::Status CreateMirrorPod(const v1::Pod& pod) = 0;
  // Deletes the mirror pod of that full name, but only the object of `uid`
  // when one is given, so a same-named pod made meanwhile survives.
  virtual base::Status DeleteMirrorPod(const std::string& full_name, const std::string& uid) = 0;
};

// Without a client (a null pointer) both operations do nothing.
std::shared_ptr<MirrorClient> NewBasicMirrorClient(std::shared_ptr<client::corvane::Clientset> client);

// The value of the pod's hash annotation, "" when absent.
std::string GetPodHash(const v1::Pod& pod);
bool IsMirrorPod(const v1::Pod& pod);
// Its source is known and is not the API server.
bool IsStaticPod(const v1::Pod& pod);

}  // namespace unicorv::pkg::corvlet::pod
