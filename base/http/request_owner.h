// Whom a request is for, as its server's filters named it for the answer
// budget (SetAnswerOwner), for other shares that follow the same owners.
#pragma once

#include "base/http/answer_budget.h"

namespace unicorv::base::http {

// The owner named for `r` so far while its handler runs: "" when none was
// named, or the server holds no answer budget.
inline AnswerOwner RequestOwner(const ServerRequest& r) { return internal::AnswerOwnerOf(r); }

}  // namespace unicorv::base::http
