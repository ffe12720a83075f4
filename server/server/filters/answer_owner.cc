#include "server/server/filters/answer_owner.h"

#include <string>

#include "base/http/answer_budget.h"
#include "base/http/forward_writer.h"
#include "base/shares.h"
#include "server/authentication/user/privileged.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::server::filters {

base::http::Handler WithAnswerOwner(base::http::Handler next,
                                    std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                    int lists_per_user) {
  // The lists of each user being made now.
  auto turns = lists_per_user > 0 ? base::Shares::New({.per_owner = static_cast<size_t>(lists_per_user)}) : nullptr;
  return [next = std::move(next), contexts = std::move(contexts), turns](base::http::ServerRequest& r,
                                                                         base::http::ResponseWriter& w) {
    auto ctx = contexts->Get(r);
    std::string user;
    if (ctx && ctx->User()) {
      user = ctx->User()->GetName();
      base::http::SetAnswerOwner(r, {user, authentication::user::IsAdminOrComponent(*ctx->User())});
    }
    // With the user's share full the answer could only wait, holding its
    // bytes: it is not made at all.
    if (!base::http::AwaitAnswerRoom(r)) {
      (void)w.Send(base::http::BudgetFull());
      return;
    }
    auto info = ctx ? ctx->Info() : nullptr;
    if (!turns || !info || info->Verb != "list") return next(r, w);
    auto turn = std::make_shared<base::Shares::Charge>(turns, base::ShareOwner{user});
    if (!turn->Take(1, std::chrono::duration_cast<std::chrono::milliseconds>(base::http::kAnswerBudgetWait))) {
      (void)w.Send(base::http::BudgetFull());
      return;
    }
    // A list answered later (one waiting for the cache) keeps its turn
    // until its answer is over.
    base::http::ForwardWriter fw(w);
    next(r, fw);
    if (fw.later()) fw.later()->OnEnd([turn = std::move(turn)] {});
  };
}

}  // namespace unicorv::server::server::filters
