// Where audit events go: the audit filter hands every event to a Sink at
// each stage of its request; a Backend is a Sink the server also starts.
#pragma once

#include <memory>
#include <span>
#include <stop_token>

#include "base/status.h"
#include "server/apis/audit/types.h"

namespace unicorv::server::audit {

namespace auditinternal = apis::audit;

class Sink {
 public:
  virtual ~Sink() = default;
  // Never fails the request: delivery errors are reported through
  // HandlePluginError. The caller goes on changing the same records after
  // the call (the next stage reuses them), so a sink that keeps events past
  // the call keeps copies.
  virtual void ProcessEvents(std::span<const auditinternal::Event* const> events) = 0;
};

class Backend : public Sink {
 public:
  // Called once when the server starts: starts what background work the
  // backend needs and returns at once; that work ends when `stop` fires.
  virtual base::Status Run(std::stop_token stop) = 0;
};

using SinkPtr = std::shared_ptr<Sink>;
using BackendPtr = std::shared_ptr<Backend>;

}  // namespace unicorv::server::audit
