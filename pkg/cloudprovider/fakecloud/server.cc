/*
 * Runs an HTTPS server on a thread of its own, logs each request and answers it with an injected
 * fault or through the test's handler. Start opens the socket before the server and the thread
 * that use it, and the destructor takes them down in reverse. One mutex guards the log and the
 * fault queue, shared by connection threads and the test. The free functions help handlers build
 * answers, cut lists into pages and read paths.
 */
#include "pkg/cloudprovider/fakecloud/server.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/strings/url.h"

namespace unicorv::pkg::cloudprovider::fakecloud {

namespace bh = base::http::bh;

base::Result<std::unique_ptr<Server>> Server::Start(const Pki& pki, base::http::Handler handler) {
  std::unique_ptr<Server> s(new Server());
  s->handler_ = std::move(handler);
  // Port 0 lets the system pick a free port; LocalAddress then reads back which one it was.
  UNICORV_ASSIGN_OR_RETURN(s->lfd_, base::http::Listen("127.0.0.1:0"));
  s->addr_ = base::http::LocalAddress(s->lfd_);
  base::http::ServerOptions o;
  base::http::TlsFiles tls;
  tls.cert_file = pki.cert_file;
  tls.key_file = pki.key_file;
  o.tls = tls;
  // The callback and the thread keep this plain pointer. It stays valid because the object lives
  // on the heap and only the unique_ptr moves to the caller.
  Server* raw = s.get();
  UNICORV_ASSIGN_OR_RETURN(
      s->server_, base::http::Server::New([raw](auto& r, auto& w) { raw->Serve(r, w); }, std::move(o)));
  s->thread_ = std::thread([raw] { (void)raw->server_->Serve(raw->lfd_); });
  return s;
}

Server::~Server() {
  // Stop comes first because the thread stays inside Serve until then, and the socket is closed
  // once that thread is done with it. The checks cover a Start that failed halfway.
  if (server_) (void)server_->Stop();
  if (thread_.joinable()) thread_.join();
  if (lfd_ >= 0) ::close(lfd_);
}

void Server::Inject(Fault f) {
  base::MutexLock l(mu_);
  faults_.push_back(std::move(f));
}

std::vector<std::string> Server::Requests() const {
  base::MutexLock l(mu_);
  return log_;
}

size_t Server::Count(std::string_view method, std::string_view piece) const {
  base::MutexLock l(mu_);
  return std::count_if(log_.begin(), log_.end(), [&](const std::string& line) {
    auto sp = line.find(' ');
    // The search starts at the blank after the method, so a piece cannot match inside the method.
    return (method.empty() || std::string_view(line).substr(0, sp) == method) &&
           line.find(piece, sp) != std::string::npos;
  });
}

void Server::Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
  std::string method(r.msg.method_string());
  std::string target(r.msg.target());
  std::optional<Fault> hit;
  {
    // The lock ends before the answer is sent or the handler runs, so a handler may itself call
    // Inject, Requests or Count.
    base::MutexLock l(mu_);
    log_.push_back(method + " " + target);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if ((it->method.empty() || it->method == method) && target.find(it->path) != std::string::npos) {
        // Copied because erase may destroy the element next. The earliest injected match wins;
        // times = 2 goes to 1, then 0, and the fault leaves with its second answer.
        hit = *it;
        if (--it->times <= 0) faults_.erase(it);
        break;
      }
    }
  }
  if (hit) {
    base::http::Response res = Reply(hit->status, hit->body, hit->content_type);
    for (const auto& [name, value] : hit->headers) res.set(name, value);
    (void)w.Send(std::move(res));
    return;
  }
  handler_(r, w);
}

base::http::Response Reply(int status, std::string body, std::string_view content_type) {
  base::http::Response res{static_cast<bh::status>(status), 11};
  res.set(bh::field::content_type, std::string(content_type));
  res.body() = std::move(body);
  return res;
}

base::http::Response Json(int status, std::string body) {
  return Reply(status, std::move(body), "application/json");
}

PageSpan Page(size_t total, std::string_view token, size_t page_size) {
  PageSpan p;
  // A token that is no number leaves begin at 0. For 5 items in pages of 2 the next tokens are
  // "2", "4" and "".
  if (!token.empty()) std::from_chars(token.data(), token.data() + token.size(), p.begin);
  p.begin = std::min(p.begin, total);
  // A page size of 0 counts as 1; otherwise the next token would repeat the same offset without
  // end.
  p.end = std::min(total, p.begin + std::max<size_t>(page_size, 1));
  if (p.end < total) p.next = std::to_string(p.end);
  return p;
}

std::string QueryParam(std::string_view raw_query, std::string_view name) {
  base::strings::QueryValues v;
  (void)base::strings::ParseQuery(raw_query, v);
  auto it = v.find(std::string(name));
  return it == v.end() || it->second.empty() ? "" : it->second.front();
}

std::vector<std::string> RawPathSegments(const base::http::ServerRequest& r) {
  std::string_view target(r.msg.target().data(), r.msg.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  for (size_t i = 0; i <= path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view e = path.substr(i, j - i);
    // Compares the raw text, so "%2E%2E" stays an ordinary name. A ".." with nothing before it is
    // dropped.
    if (e == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!e.empty() && e != ".") {
      out.emplace_back(e);
    }
    i = j + 1;
  }
  return out;
}

ClockPump::ClockPump(base::clock::FakeClock& clock, base::clock::Duration step)
    : thread_([this, &clock, step] {
        while (!stop_.load()) {
          if (clock.Waiters() > 0) {
            clock.Step(step);
          } else {
            // Idle: look again soon without holding a core.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }
      }) {}

ClockPump::~ClockPump() {
  // The thread uses the caller's clock by reference, so the clock must outlive this object.
  stop_ = true;
  thread_.join();
}

}  // namespace unicorv::pkg::cloudprovider::fakecloud
