// Byte streams over WebSocket for clients that cannot use the multiplexed
// streaming protocols (browsers): one connection carrying numbered channels
// both ways, each message tagged with its channel, raw or in base64.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/http/websocket.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/stop.h"
#include "machinery/util/framer/io.h"

namespace unicorv::server::util::wsstream {

namespace framer = machinery::util::framer;

// The sub-protocols in use: "" (none offered), and these.
inline constexpr std::string_view kChannelWebSocketProtocol = "channel.cvz.internal";
inline constexpr std::string_view kBase64ChannelWebSocketProtocol = "base64.channel.cvz.internal";

enum class ChannelType : int { kIgnore = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };

struct ChannelProtocolConfig {
  bool binary = true;  // raw binary messages; false: base64 text messages
  std::vector<ChannelType> channels;  // channel number = position
};

// Origin checks of the upgrade: the request's own host, or these origins
// ("scheme://host[:port]").
struct OriginPolicy {
  std::vector<std::string> allowed_origins;
  // Programs send no Origin; routes only they use may let that pass.
  bool allow_missing_origin = false;
};

// Whether a request asks for a WebSocket upgrade: base/http's test.
using base::http::IsWebSocketRequest;

// Reads and drops every message until the connection fails, is closed, or
// stays silent for `idle` (zero or less: never).
void IgnoreReceives(base::http::WebSocketConn& ws, std::chrono::milliseconds idle);

// Picks the sub-protocol: the first name the client offered (none offered:
// the name "") that `allowed` holds; else the error that refuses the upgrade.
base::Result<std::string> ChooseProtocol(const std::vector<std::string>& offered,
                                         const std::vector<std::string>& allowed);

// Ends a WebSocket once no message went either way for a while. Touch on
// every message; the connection is aborted when the time passes untouched.
class IdleWatch {
 public:
  // `idle` zero or less: never.
  IdleWatch(base::http::WebSocketConn& ws, std::chrono::milliseconds idle,
            base::clock::Clock& clock = base::clock::RealClock::Get());
  ~IdleWatch();  // stops watching before it returns
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  void Touch();

 private:
  base::clock::Clock& clock_;
  base::Mutex mu_;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_);
  std::jthread thread_;
};

class Conn;

// One channel of a Conn: reads what the client sent on it (when readable),
// writes messages to the client (when writable). Close ends reading only.
class Channel final : public framer::ReadCloser, public framer::Writer {
 public:
  ~Channel() override;
  framer::IoResult Read(std::span<char> buf) override;
  framer::IoResult Write(std::string_view data) override;
  base::Status Close() override;

  class Pipe;

 private:
  friend class Conn;
  Channel(Conn* conn, uint8_t num, ChannelType type);
  // Data the client sent for this channel.
  base::Status DataFromSocket(std::string_view data);

  Conn* conn_;
  const uint8_t num_;
  const bool read_, write_;
  std::unique_ptr<Pipe> pipe_;
};

// A connection with numbered channels. Open upgrades on the handler's
// thread and starts the thread that receives; channels may be read and
// written from any threads (each message leaves whole). Since a channel's
// data waits until its reader took it, a slow reader holds up every channel.
class Conn {
 public:
  explicit Conn(std::map<std::string, ChannelProtocolConfig> protocols, OriginPolicy origins = {});
  ~Conn();  // Close, then waits for the receiving thread
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Zero or less: none. Traffic either way keeps the connection.
  void SetIdleTimeout(std::chrono::milliseconds d) { idle_ = d; }
  // Upgrades `r` (answering it when that fails, and then returning the
  // failure) and returns the chosen sub-protocol and the channels in order.
  base::Result<std::pair<std::string, std::vector<Channel*>>> Open(base::http::ResponseWriter& w,
                                                                   base::http::ServerRequest& r);
  // Open in two steps: the upgrade alone (the connection then the caller's,
  // to copy on its loop or to Adopt), and the channels over it.
  base::Result<std::unique_ptr<base::http::WebSocketConn>> Upgrade(base::http::ResponseWriter& w,
                                                                  base::http::ServerRequest& r);
  base::Result<std::pair<std::string, std::vector<Channel*>>> Adopt(std::unique_ptr<base::http::WebSocketConn> ws);
  // `f` runs on the receiving thread once it has ended (the client went,
  // or Close). Set before Open; must not block.
  void OnClosed(std::function<void()> f) { on_closed_ = std::move(f); }
  // Closes every channel and the connection. Idempotent.
  base::Status Close();
  // Sends a normal close and gives the client up to `linger` to answer it
  // (so it reads everything written before), then Close.
  base::Status CloseGracefully(std::chrono::milliseconds linger);

 private:
  friend class Channel;
  void Receive();
  base::Status Send(uint8_t num, std::string_view data);

  const std::map<std::string, ChannelProtocolConfig> protocols_;
  const OriginPolicy origins_;
  std::chrono::milliseconds idle_{0};
  bool base64_ = false;
  std::unique_ptr<base::http::WebSocketConn> ws_;
  std::unique_ptr<IdleWatch> watch_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::thread receiver_;
  std::function<void()> on_closed_;
  base::Notification receiver_done_;
};

}  // namespace unicorv::server::util::wsstream
