/*
 * Lets an authorizer's wait on a remote finish without a thread held for it. AuthorizeOrPark asks
 * with a Later in place; if the authorizer fills in its `wait` and does not allow, Park copies the
 * request, starts the wait and returns. When the wait ends, the result is stored in that Later and
 * the copy is served again from the filter's start.
 */
#include "server/endpoints/filters/park.h"

#include <utility>

#include "base/http/answer_later.h"

namespace unicorv::server::endpoints::filters::internal {

// "Content-Length: 5" with an empty body and no admission gives true; a length of "0", or no
// length and no chunking, gives false.
bool BodyMayFollow(const base::http::ServerRequest& r) {
  if (r.admitted || !r.msg.body().empty()) return false;
  if (r.msg.chunked()) return true;
  auto it = r.msg.find(base::http::bh::field::content_length);
  return it != r.msg.end() && it->value() != "0";
}

bool MayWaitLater(const base::http::ServerRequest& r) { return request::AskedAhead() || !BodyMayFollow(r); }

bool Park(const base::http::ServerRequest& req, base::http::ResponseWriter& w, const request::Context& ctx,
          std::shared_ptr<request::Later> later, std::shared_ptr<request::RequestContextMapper> mapper,
          ServeAgain serve) {
  // `would_wait` is the whole result here; `later->wait` is left uncalled.
  if (request::Ahead* ahead = request::AskedAhead()) {
    ahead->would_wait = true;
    return true;
  }
  auto answer = base::http::AnswerLater(w);
  if (!answer) return false;
  struct Parked {
    ServeAgain serve;
    std::shared_ptr<request::RequestContextMapper> mapper;
    base::http::ServerRequest copy;
    request::Context ctx;
    std::shared_ptr<base::http::LaterAnswer> answer;
    std::shared_ptr<request::Later> later;
  };
  // The request and context are copied because the handler returns while the wait still runs.
  auto p = std::make_shared<Parked>(Parked{std::move(serve), std::move(mapper), req, ctx, answer, later});
  // Moved out, since the parked state owns `later` and would otherwise hold the wait function too.
  auto wait = std::move(later->wait);
  later->wait = nullptr;
  std::shared_ptr<void> kept = wait([p, by = later->wait_by](std::shared_ptr<const void> found) {
    p->answer->Post([p, found = std::move(found), by]() mutable {
      // Set before the copy is served, as the next pass reads its result from this Later.
      p->later->found = std::move(found);
      p->later->found_by = by;
      base::http::LaterWriter lw(p->answer);
      request::ServeCopy(*p->mapper, p->copy, p->ctx,
                         [p](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
                           p->serve(r, w, p->later);
                         },
                         lw);
      lw.Flush();
      // Without this, a pass that wrote no answer would leave the client with none.
      if (!lw.Answered()) (void)p->answer->Send(base::http::PlainError(500, "500 Internal Server Error"));
    });
  });
  // The wait's state lives as long as the answer; its end lets both go.
  answer->OnEnd([kept = std::move(kept)] {});
  return true;
}

std::optional<authorization::authorizer::Decision> AuthorizeOrPark(
    const base::http::ServerRequest& req, base::http::ResponseWriter& w, const request::Context& ctx,
    const authorization::authorizer::Authorizer& authz, const authorization::authorizer::Attributes& attrs,
    std::shared_ptr<request::Later>& later, std::shared_ptr<request::RequestContextMapper> mapper,
    const std::function<ServeAgain()>& again) {
  namespace authzr = authorization::authorizer;
  if (!later && !MayWaitLater(req)) return authz.Authorize(ctx, attrs);
  // On the stack until a wait is asked for: most passes ask for none.
  authzr::Later first;
  authzr::Later* l = later ? later.get() : &first;
  // Clears what an earlier pass asked for, so a set `wait` below belongs to this call; `found` is
  // kept.
  l->wait = nullptr;
  l->wait_by = nullptr;
  authzr::Decision d;
  {
    // The braces end `asking` before the last Authorize call, which is made without a Later.
    authzr::AskingLater asking(l);
    d = authz.Authorize(ctx, attrs);
  }
  // Another authorizer's allowing settles it: no wait.
  if (!l->wait || d.allowed) return d;
  // Fills the caller's slot through the reference, so the pass asked again finds this same Later.
  if (!later) later = std::make_shared<authzr::Later>(std::move(first));
  if (Park(req, w, ctx, later, std::move(mapper), again())) return std::nullopt;
  // The answer cannot be made later: asked on this thread.
  return authz.Authorize(ctx, attrs);
}

}  // namespace unicorv::server::endpoints::filters::internal
