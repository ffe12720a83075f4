// A writer that flushes after every successful write, so streamed output
// (container logs) reaches the client as it is written.
#pragma once

#include <functional>

#include "machinery/util/framer/io.h"

namespace unicorv::server::util::flushwriter {

namespace framer = machinery::util::framer;

class Writer final : public framer::Writer {
 public:
  // `flush` may be empty: writes then pass through unchanged. `w` must
  // outlive this writer.
  Writer(framer::Writer* w, std::function<void()> flush) : w_(w), flush_(std::move(flush)) {}
  // A failed write is returned as it is, never followed by a flush.
  framer::IoResult Write(std::string_view data) override {
    framer::IoResult r = w_->Write(data);
    if (r.status.ok() && flush_) flush_();
    return r;
  }

 private:
  framer::Writer* w_;
  std::function<void()> flush_;
};

}  // namespace unicorv::server::util::flushwriter
