// A later answer that keeps the status it goes out with, for a request line
// written when the answer ends rather than when the handler returned.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "base/http/answer_later.h"

namespace unicorv::base::http {

class StatusKeepingLater : public LaterForwarder {
 public:
  StatusKeepingLater(std::shared_ptr<LaterAnswer> inner, std::shared_ptr<std::atomic<int>> sent)
      : LaterForwarder(std::move(inner)), sent_(std::move(sent)) {}
  base::Status Send(Response res) override {
    sent_->store(res.result_int());
    return LaterForwarder::Send(std::move(res));
  }
  base::Result<std::shared_ptr<DetachedStream>> StartStream(int status, bh::fields headers) override {
    sent_->store(status);
    return LaterForwarder::StartStream(status, std::move(headers));
  }

 private:
  const std::shared_ptr<std::atomic<int>> sent_;
};

}  // namespace unicorv::base::http
