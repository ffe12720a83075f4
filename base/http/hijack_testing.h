// A writer whose connection can be taken over, for tests of filters that
// must hand an upgrade through.
#pragma once

#include <memory>
#include <string_view>

#include "base/http/http.h"

namespace unicorv::base::http::testing {

// Reads the end at once and swallows every write.
class NullConn final : public HijackedConn {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Status Write(std::string_view) override { return OkStatus(); }
  void SetReadTimeout(std::chrono::milliseconds) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  void Close() override {}
  void CloseWrite() override {}
  const ConnInfo& Info() const override { return info; }
  ConnInfo info;
};

// Records like ResponseRecorder and hands a NullConn to each Hijack,
// counting them.
struct HijackingRecorder final : ResponseRecorder {
  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    ++hijacks;
    return std::unique_ptr<HijackedConn>(std::make_unique<NullConn>());
  }
  int hijacks = 0;
};

}  // namespace unicorv::base::http::testing
