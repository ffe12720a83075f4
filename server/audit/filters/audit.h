// The audit filters. WithAudit asks the policy for each request's level,
// makes its event and hands it to the sink at each stage: RequestReceived,
// ResponseStarted (long-running requests only), then ResponseComplete or
// Panic. WithLegacyAudit writes one line when a request arrives and one
// when its answer starts. The chain places one of them just inside
// authentication, so they see the user, the request info and the raw
// impersonation headers.
#pragma once

#include <functional>
#include <memory>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "server/audit/policy/checker.h"
#include "server/audit/sink.h"
#include "server/audit/writer.h"
#include "server/endpoints/request/mapper.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::audit::filters {

// Whether a request is long-running (watch, proxy, exec ...); the same
// shape as the server's long-running check.
using LongRunningCheck =
    std::function<bool(const base::http::ServerRequest&, const endpoints::request::RequestInfo&)>;

// Returns `next` unchanged without a sink or a checker. `long_running` may
// be empty. Both filters register the audit counters, so a server serves
// them (at zero) whether it audits or not.
base::http::Handler WithAudit(base::http::Handler next, std::shared_ptr<endpoints::request::RequestContextMapper> mapper,
                              SinkPtr sink, policy::CheckerPtr checker, LongRunningCheck long_running,
                              base::clock::Clock* clock = nullptr);

// Returns `next` unchanged without a writer.
base::http::Handler WithLegacyAudit(base::http::Handler next,
                                    std::shared_ptr<endpoints::request::RequestContextMapper> mapper,
                                    std::shared_ptr<Writer> out, base::clock::Clock* clock = nullptr);

}  // namespace unicorv::server::audit::filters
