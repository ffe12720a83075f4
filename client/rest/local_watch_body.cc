#include "client/rest/local_watch_body.h"

#include <utility>

#include "machinery/util/framer/ready.h"

namespace unicorv::client::rest {

namespace framer = machinery::util::framer;

namespace {

// The target of an absolute URL: its path and query as sent.
std::string_view TargetOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return {};
  std::string_view target = url.substr(slash);
  return target.substr(0, target.find('#'));
}

class LocalWatchBody final : public BodyReader, public framer::ReadyReader {
 public:
  LocalWatchBody(std::shared_ptr<base::http::LocalBody> local, std::unique_ptr<BodyReader> conn,
                 framer::ReadyReader* conn_ready)
      : local_(std::move(local)), conn_(std::move(conn)), conn_ready_(conn_ready) {}
  ~LocalWatchBody() override { (void)Close(); }

  // Only read without waiting (the watch decoder's way).
  framer::IoResult Read(std::span<char> buf) override {
    if (on_conn_) return conn_->Read(buf);
    return {0, base::FailedPrecondition("a local watch body is read without waiting")};
  }

  base::Status Close() override {
    local_->Close();
    return conn_->Close();
  }

  void SetOnReady(std::function<void()> ready) override {
    // Either side may have news: the local body its bytes and end, the
    // connection the exchange's end (or the bytes, should the server have
    // sent them there after all).
    if (conn_ready_) conn_ready_->SetOnReady(ready);
    local_->SetOnReady(std::move(ready));
  }

  framer::IoResult TryRead(std::span<char> buf) override {
    if (on_conn_) return conn_ready_->TryRead(buf);
    if (!conn_ready_) return TryReadLocal(buf);

    auto got = local_->TryRead(buf);
    if (got.n > 0) return {got.n, base::OkStatus()};
    if (got.ended) {
      if (base::Is(got.status, base::http::kErrNotLocal)) {
        on_conn_ = true;
        return conn_ready_->TryRead(buf);
      }
      return Ended(got.status);
    }
    // Nothing here: the exchange may have ended without the local body's
    // end (the connection cut); the server's own end comes after it.
    auto conn = conn_ready_->TryRead(buf);
    if (conn.n > 0) return {0, base::DataLoss("a local watch answer sent bytes over its connection")};
    return conn;
  }

 private:
  static framer::IoResult Ended(const base::Status& st) { return {0, st.ok() ? framer::Eof() : st}; }
  // Without the connection's readiness the local body tells the end alone
  // (the server ends it on every way out).
  framer::IoResult TryReadLocal(std::span<char> buf) {
    auto got = local_->TryRead(buf);
    if (got.n > 0) return {got.n, base::OkStatus()};
    if (got.ended) return Ended(got.status);
    return {0, base::OkStatus()};
  }

  const std::shared_ptr<base::http::LocalBody> local_;
  const std::unique_ptr<BodyReader> conn_;
  framer::ReadyReader* const conn_ready_;
  bool on_conn_ = false;  // touched by the reader only
};

}  // namespace

LocalWatch AskLocalWatch(HTTPRequest& req) {
  if (!base::http::LocalBodies::ServedHere(req.url)) return {};
  std::string_view target = TargetOf(req.url);
  if (target.empty()) return {};
  auto opened = base::http::LocalBodies::Open(target);
  if (!opened.body) return {};
  req.header.Set(base::http::kLocalBodyHeader, std::move(opened.token));
  return {std::move(opened.body), std::move(opened.reply)};
}

void TakeLocalWatch(LocalWatch local, HTTPResponse& res) {
  if (!local.body) return;
  if (res.header.Get(base::http::kLocalBodyHeader) != local.reply) return;
  auto* ready = dynamic_cast<framer::ReadyReader*>(res.body.get());
  res.body = std::make_unique<LocalWatchBody>(std::move(local.body), std::move(res.body), ready);
}

}  // namespace unicorv::client::rest
