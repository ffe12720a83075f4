#include "server/server/filters/answer_owner.h"

#include "base/http/answer_budget.h"

namespace unicorv::server::server::filters {

base::http::Handler WithAnswerOwner(base::http::Handler next,
                                    std::shared_ptr<endpoints::request::RequestContextMapper> contexts) {
  return [next = std::move(next), contexts = std::move(contexts)](base::http::ServerRequest& r,
                                                                   base::http::ResponseWriter& w) {
    auto ctx = contexts->Get(r);
    if (ctx && ctx->User()) base::http::SetAnswerOwner(r, ctx->User()->GetName());
    // With the user's share full the answer could only wait, holding its
    // bytes: it is not made at all.
    if (!base::http::AwaitAnswerRoom(r)) {
      (void)w.Send(base::http::BudgetFull());
      return;
    }
    next(r, w);
  };
}

}  // namespace unicorv::server::server::filters
