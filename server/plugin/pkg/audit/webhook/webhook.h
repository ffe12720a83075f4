// The webhook backend: posts audit events, as a v1alpha1 EventList, to the
// service named by a client configuration file; either on the request's
// thread ("blocking") or queued and sent in batches by a background loop
// ("batch").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/status.h"
#include "machinery/util/errors/errors.h"
#include "server/audit/sink.h"

namespace unicorv::server::plugin::pkg::audit::webhook {

inline constexpr std::string_view kModeBatch = "batch";
inline constexpr std::string_view kModeBlocking = "blocking";

// One POST of a list of events: null on a 2xx answer, else the error.
class Poster {
 public:
  virtual ~Poster() = default;
  virtual machinery::util::errors::Error Post(const apis::audit::EventList& list) = 0;
};

// A poster over the shared webhook client, from the client configuration
// file at `path`; no rate limit; a request time-out as the file gives it,
// 30 s when it gives none (a silent service must not hold a request).
base::Result<std::shared_ptr<Poster>> LoadWebhook(const std::string& path);

// "batch" or "blocking"; any other mode fails naming the known ones.
base::Result<::unicorv::server::audit::BackendPtr> NewBackend(const std::string& path, std::string_view mode);

// Posts each call's events once; a failure is reported under "webhook".
::unicorv::server::audit::BackendPtr NewBlockingBackend(std::shared_ptr<Poster> poster);

struct BatchOptions {
  size_t buffer_size = 1000;  // events waiting; more are dropped
  size_t max_batch_size = 100;
  base::clock::Duration max_batch_wait = std::chrono::seconds(60);
  base::clock::Clock* clock = nullptr;  // null: real
};

// Copies every event into a queue without waiting (a full queue drops the
// rest of the call, reported under "webhook"); Run starts the loop that
// sends a batch once it holds max_batch_size events, once max_batch_wait
// passed since the batch was begun, or at the stop. A fault while sending
// is logged and the loop goes on.
::unicorv::server::audit::BackendPtr NewBatchBackend(std::shared_ptr<Poster> poster, BatchOptions opts = {});

}  // namespace unicorv::server::plugin::pkg::audit::webhook
