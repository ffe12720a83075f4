#include "server/storage/hoard3/client_context.h"

namespace unicorv::server::storage::hoard3 {

ClientContext::ClientContext(const Context& ctx) : ctx_(ctx) {
  auto [c, cancel] = clientv3::Context::WithCancel(clientv3::Context::Background());
  client_ = c;
  cancel_ = cancel;
  on_done_.emplace(ctx.Done(), std::function<void()>(cancel_));
}

ClientContext::~ClientContext() {
  on_done_.reset();
  cancel_();
}

Error ClientContext::Map(const base::Status& err) const {
  base::Status ended = ctx_.Err();
  if (!ended.ok()) return ended;
  return err;
}

}  // namespace unicorv::server::storage::hoard3
