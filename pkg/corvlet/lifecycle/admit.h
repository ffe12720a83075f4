// The pod admission contract: each admit handler sees the pod with the
// node's other pods and admits or refuses it with a reason.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::lifecycle {

namespace v1 = ::unicorv::pkg::api::v1;

struct PodAdmitAttributes {
  const v1::Pod* Pod = nullptr;
  std::vector<const v1::Pod*> OtherPods;
};

struct PodAdmitResult {
  bool Admit = false;
  std::string Reason, Message;
};

class PodAdmitHandler {
 public:
  virtual ~PodAdmitHandler() = default;
  virtual PodAdmitResult Admit(const PodAdmitAttributes& attrs) = 0;
};
using PodAdmitHandlers = std::vector<std::shared_ptr<PodAdmitHandler>>;

}  // namespace unicorv::pkg::corvlet::lifecycle
