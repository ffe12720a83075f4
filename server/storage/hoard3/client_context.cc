#include "server/storage/hoard3/client_context.h"

#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::server::storage::hoard3 {

ClientContext::ClientContext(const Context& ctx) : ctx_(ctx) {
  // A root of its own: a Background() parent would be one more state, and a
  // link to it, for every store call, with nothing to end it.
  auto [c, cancel] = clientv3::Context::Cancellable();
  client_ = c;
  cancel_ = cancel;
  on_done_.emplace(ctx.Done(), std::function<void()>(cancel_));
}

ClientContext::~ClientContext() { End(); }

void ClientContext::End() {
  on_done_.reset();
  cancel_();
}

Error ClientContext::Map(const base::Status& err) const {
  base::Status ended = ctx_.Err();
  if (!ended.ok()) return ended;
  // The store refuses writes while its disk is full, until space is freed:
  // the client hears 507 Insufficient Storage in the store's words.
  if (base::Is(err, ::unicorv::hoard::hoardserver::api::v3rpc::rpctypes::kErrGRPCNoDiskSpace)) {
    ::unicorv::machinery::apis::meta::v1::Status st;
    st.Status_ = "Failure";
    st.Code = 507;
    st.Message = "insufficient storage: " + err.message();
    return machinery::api::errors::ToError(std::make_shared<const machinery::api::errors::StatusError>(st));
  }
  return err;
}

}  // namespace unicorv::server::storage::hoard3
