// HTTP/2 on a connection whose TLS handshake chose "h2": the connection's
// event loop moves bytes between the socket and the session, each
// request's handler runs on the server's handler pool.
//
// Internal to base/http.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "base/http/answer_budget.h"
#include "base/http/body_budget.h"
#include "base/http/body_shares.h"
#include "base/http/conn.h"
#include "base/http/conn_share.h"
#include "base/http/handler_lines.h"
#include "base/http/http.h"
#include "base/worker_pool.h"

namespace unicorv::base::http::internal {

// Serves `s` from the loop `ioc` (call it there) until the peer goes, the
// session ends, a time-out closes it or `stop` is requested. A request the
// handlers' lines refuse (its caller's line full, or the whole) is answered
// 429. `budget` bounds the request bodies held, the server's over all
// connections; with `defer_body` requests go to `h`
// before their bodies; a whole request `on_loop` accepts (it may be empty)
// runs its handler on the loop itself. Once every handler has returned,
// `done` gets the stream back to close (on the loop or a pool thread).
// `head`: bytes of the connection read already, the client preface on.
// `cert_streams`: the server's count of open streams by client certificate.
// `admission`: the server's, for bodies read on the loop before their
// handlers (null: none).
void StartHttp2(std::unique_ptr<Stream> s, std::string head, net::io_context& ioc, ConnInfo info, std::stop_source stop,
                const Handler& h, const ServerOptions& o, base::clock::Clock& clock, BodyBudget& budget,
                std::shared_ptr<AnswerBudget> answers, bool defer_body, HandlerLines& pool,
                const std::function<bool(const ServerRequest&)>& on_loop,
                std::function<void(std::unique_ptr<Stream>)> done, std::shared_ptr<PerKey> cert_streams = nullptr,
                const BodyAdmission* admission = nullptr);

}  // namespace unicorv::base::http::internal
