// A writer that passes every call to the writer it wraps and learns whether
// the handler detached its stream or left its answer for later: for a
// filter that holds something until the answer is over.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/http/answer_later.h"
#include "base/http/detach.h"
#include "base/http/http.h"

namespace unicorv::base::http {

class ForwardWriter final : public ResponseWriter, public DetachForwarder {
 public:
  Detachable* AsDetachable() override { return this; }
  explicit ForwardWriter(ResponseWriter& w) : DetachForwarder(w), w_(w) {}
  base::Status Send(Response res) override { return w_.Send(std::move(res)); }
  base::Status StartStream(int status, bh::fields headers) override {
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override { return w_.WriteChunk(data); }
  bool Started() const override { return w_.Started(); }
  base::Result<std::unique_ptr<HijackedConn>> Hijack() override { return w_.Hijack(); }

  // After the handler returned: `f` runs once the answer is over, at once
  // for one made during the handler call.
  void AtEnd(std::function<void()> f) {
    if (later()) return later()->OnEnd(std::move(f));
    if (detached()) return detached()->OnEnd(std::move(f));
    f();
  }

 private:
  ResponseWriter& w_;
};

}  // namespace unicorv::base::http
