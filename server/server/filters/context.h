// How the filters reach the context of a request: the two operations of the
// request context mapper, as functions, so that any mapper (and a test's map)
// can stand behind them.
#pragma once

#include <functional>
#include <optional>

#include "base/http/http.h"
#include "server/endpoints/request/context.h"

namespace unicorv::server::server::filters {

struct ContextAccess {
  // The request's context, or nullopt when the chain stored none.
  std::function<std::optional<endpoints::request::Context>(const base::http::ServerRequest&)> get;
  // Replaces the request's context for the filters and handlers further in.
  std::function<void(const base::http::ServerRequest&, endpoints::request::Context)> update;
};

}  // namespace unicorv::server::server::filters
