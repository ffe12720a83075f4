// Names the user an answer is for, so the server's budget of answer bytes
// held for clients that have not read them is shared out per user.
#pragma once

#include <memory>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/filters/longrunning.h"

namespace unicorv::server::server::filters {

// Runs after authentication, before impersonation: the user is the
// context's, the one who sent the request (requests without one count as one
// user ""). Administrators and the cluster's own components
// (user::IsAdminOrComponent) may use the reserve of the budget. While the
// user's share or the part of the whole it may use is full a request waits a
// moment, then gets 429 with Retry-After.
//
// The budget counts an answer once it is made; lists asked for all at once
// would all be made before the first is counted. So at most
// `lists_per_user` lists of one user are made at a time (0: no bound); one
// more waits the same moment for its turn, then gets 429 too
// (TooManyListsAtOnce).
//
// These waits hold no thread where the answer can be made later
// (base::http::AnswerLater; a request whose body is still to come cannot):
// the rest of the chain then runs on a copy of the request, on a handler
// thread, once there is room; `clock` ends the waits. Requests that
// `long_running` knows (watches, proxies, streams) wait on their thread:
// their answers stream, and what runs later can only answer whole.
// The answer to a list refused for its user's turns: its own words, as the
// answer budget's refusal would tell of unread answers that may not be there.
base::http::Response TooManyListsAtOnce();

// Lets the list turn of the request this thread runs go at once: for a
// handler whose answer is not made here but passed through from another
// server as it comes (the aggregator's proxy), which the answer budget
// counts as it is sent. Elsewhere it does nothing.
void LetListTurnGo();

base::http::Handler WithAnswerOwner(base::http::Handler next,
                                    std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                    int lists_per_user = 0,
                                    base::clock::Clock& clock = base::clock::RealClock::Get(),
                                    LongRunningRequestCheck long_running = nullptr);

}  // namespace unicorv::server::server::filters
