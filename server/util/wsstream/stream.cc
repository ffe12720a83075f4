#include "server/util/wsstream/stream.h"

#include <thread>

#include "machinery/reflect/json.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::server::util::wsstream {

namespace http = base::http;

namespace {
constexpr size_t kChunk = 2048;
}  // namespace

Reader::Reader(framer::Reader& r, bool ping, std::map<std::string, ReaderProtocolConfig> protocols,
               OriginPolicy origins)
    : r_(r), ping_(ping), protocols_(std::move(protocols)), origins_(std::move(origins)) {}

base::Status Reader::Copy(http::ResponseWriter& w, http::ServerRequest& req) {
  std::vector<std::string> allowed;
  for (const auto& [name, _] : protocols_) allowed.push_back(name);
  http::WebSocketOptions o;
  o.allowed_origins = origins_.allowed_origins;
  o.choose_protocol = [&](const std::vector<std::string>& offered) { return ChooseProtocol(offered, allowed); };
  UNICORV_ASSIGN_OR_RETURN(auto ws, http::UpgradeWebSocket(req, w, o));
  selected_ = ws->protocol();
  const bool base64 = !protocols_.at(selected_).binary;

  IdleWatch watch(*ws, idle_);
  // The client's messages are dropped; its leaving ends the copy, since the
  // next send then fails.
  std::thread ignorer([&] {
    machinery::util::runtime::HandleCrash([&] {
      for (;;) {
        if (!ws->Read().ok()) break;
        watch.Touch();
      }
    });
    ws->Abort();
  });
  auto send = [&](std::string_view data) {
    watch.Touch();
    return base64 ? ws->WriteText(machinery::reflect::Base64Encode(data)) : ws->WriteBinary(data);
  };
  base::Status result;
  machinery::util::runtime::RecoverFromPanic(&result, [&] {
    if (ping_) {
      result = send("");
      if (!result.ok()) return;
    }
    char buf[kChunk];
    for (;;) {
      framer::IoResult got = r_.Read(buf);
      if (got.n > 0) {
        result = send(std::string_view(buf, got.n));
        if (!result.ok()) return;
      }
      if (framer::IsEof(got.status)) return;
      if (!got.status.ok()) {
        result = got.status;
        return;
      }
    }
  });
  (void)ws->Close(http::kCloseNormal);
  ws->Abort();
  ignorer.join();
  return result;
}

}  // namespace unicorv::server::util::wsstream
