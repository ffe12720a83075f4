// The "api" pod source: lists and watches the pods bound to this node
// (spec.nodeName) in every namespace and, after every change, sends the
// complete set it holds.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "client/corvane/clientset.h"
#include "client/tools/cache/listwatch.h"
#include "client/tools/cache/reflector.h"
#include "pkg/corvlet/config/config.h"

namespace unicorv::pkg::corvlet::config {

class SourceApiserver {
 public:
  // The reflector runs until `stop` or the destructor.
  static base::Result<std::unique_ptr<SourceApiserver>> New(const client::corvane::Clientset& client,
                                                            const std::string& node_name, SendFunc updates,
                                                            std::stop_token stop);
  static base::Result<std::unique_ptr<SourceApiserver>> NewFromLW(
      std::shared_ptr<client::tools::cache::ListerWatcher> lw, SendFunc updates, std::stop_token stop);

 private:
  std::unique_ptr<client::tools::cache::Reflector> reflector_;
};

// A store that hands its whole content to `push` after every change.
std::shared_ptr<client::tools::cache::Store> NewUndeltaStore(
    std::function<void(std::vector<client::tools::cache::Item>)> push, client::tools::cache::KeyFunc key);

}  // namespace unicorv::pkg::corvlet::config
