// The store client's context for one request context: it ends when the
// request context ends (cancelled, deadline passed), so every store call made
// under it stops with the request.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include "hoard/clientv3/context.h"
#include "server/storage/interfaces.h"

namespace unicorv::server::storage::hoard3 {

namespace clientv3 = ::unicorv::hoard::clientv3;

class ClientContext {
 public:
  explicit ClientContext(const Context& ctx);
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;
  ~ClientContext();

  const clientv3::Context& get() const { return client_; }
  // The calls made under it are over: it ends, and no longer follows the
  // request context (whose end would otherwise run the relay, at the cost
  // of a wake-up, as the answer ends the request).
  void End();
  // The error of a failed store call: the request context's own error once
  // it has ended (cancelled or past its deadline), else `err`.
  Error Map(const base::Status& err) const;

 private:
  Context ctx_;
  clientv3::Context client_;
  std::function<void()> cancel_;
  std::optional<std::stop_callback<std::function<void()>>> on_done_;
};

}  // namespace unicorv::server::storage::hoard3
