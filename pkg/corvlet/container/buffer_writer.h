// Both output streams of a command collected into one text, as they come:
// the command runners' output for probes and hooks.
#pragma once

#include <string>
#include <string_view>

#include "base/mutex.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

class BufferWriteCloser final : public WriteCloser {
 public:
  machinery::util::framer::IoResult Write(std::string_view data) override {
    base::MutexLock l(mu_);
    buf_.append(data);
    return {data.size(), base::OkStatus()};
  }
  base::Status Close() override { return base::OkStatus(); }
  std::string Take() {
    base::MutexLock l(mu_);
    return std::move(buf_);
  }

 private:
  base::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::container
