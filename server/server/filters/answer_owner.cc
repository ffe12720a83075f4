#include "server/server/filters/answer_owner.h"

#include <map>
#include <string>

#include "base/http/answer_budget.h"
#include "base/mutex.h"
#include "server/authentication/user/privileged.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::server::filters {
namespace {

// The lists of each user being made now.
class ListTurns {
 public:
  explicit ListTurns(int per_user) : per_user_(per_user) {}

  // Waits at most `wait` for a turn; false: none came.
  bool Take(const std::string& user, std::chrono::milliseconds wait) {
    base::MutexLock l(mu_);
    if (!cv_.WaitFor(l, wait, [&]() REQUIRES(mu_) { return making_[user] < per_user_; })) {
      if (making_[user] == 0) making_.erase(user);
      return false;
    }
    ++making_[user];
    return true;
  }
  void Give(const std::string& user) {
    {
      base::MutexLock l(mu_);
      if (--making_[user] == 0) making_.erase(user);
    }
    cv_.NotifyAll();
  }

 private:
  const int per_user_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, int> making_ GUARDED_BY(mu_);
};

}  // namespace

base::http::Handler WithAnswerOwner(base::http::Handler next,
                                    std::shared_ptr<endpoints::request::RequestContextMapper> contexts,
                                    int lists_per_user) {
  auto turns = lists_per_user > 0 ? std::make_shared<ListTurns>(lists_per_user) : nullptr;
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
    if (!turns->Take(user, std::chrono::duration_cast<std::chrono::milliseconds>(base::http::kAnswerBudgetWait))) {
      (void)w.Send(base::http::BudgetFull());
      return;
    }
    struct Turn {
      ListTurns& t;
      const std::string& user;
      ~Turn() { t.Give(user); }
    } turn{*turns, user};
    next(r, w);
  };
}

}  // namespace unicorv::server::server::filters
