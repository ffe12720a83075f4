// Where controllers get their API clients, each by a name of its own that
// ends up in its user agent. Every clientset built has its own rate limiter
// from the configuration's QPS and burst.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "client/rest/config.h"

namespace unicorv::pkg::controller {

class ControllerClientBuilder {
 public:
  virtual ~ControllerClientBuilder() = default;
  virtual base::Result<client::rest::Config> Config(const std::string& name) const = 0;
  base::Result<std::shared_ptr<client::corvane::Clientset>> Client(const std::string& name) const;
};

// A copy of one base configuration per name, its user agent
// "<default>/<name>".
class SimpleControllerClientBuilder final : public ControllerClientBuilder {
 public:
  explicit SimpleControllerClientBuilder(client::rest::Config base) : base_(std::move(base)) {}
  base::Result<client::rest::Config> Config(const std::string& name) const override;

 private:
  const client::rest::Config base_;
};

}  // namespace unicorv::pkg::controller
