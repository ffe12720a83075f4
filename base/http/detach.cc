#include "base/http/detach.h"

#include "base/http/answer_later.h"
#include "base/http/http.h"

namespace unicorv::base::http {

std::shared_ptr<DetachedStream> DetachStream(ResponseWriter& w) {
  auto* d = dynamic_cast<Detachable*>(&w);
  return d ? d->Detach() : nullptr;
}

std::shared_ptr<LaterAnswer> AnswerLater(ResponseWriter& w) {
  auto* d = dynamic_cast<Detachable*>(&w);
  return d ? d->AnswerLater() : nullptr;
}

std::shared_ptr<LaterAnswer> DetachForwarder::AnswerLater() {
  if (!later_) later_ = http::AnswerLater(inner_);
  return later_;
}

}  // namespace unicorv::base::http
