/*
 * Passes a body from a writer to a reader inside one process through a buffer, with callbacks that
 * tell the reader of news and the writer of room. Open files a body in a process-wide table under
 * a random token, and Claim takes it out once for a loopback peer that names the token and the
 * same target. AsDetached joins a body and another stream into one DetachedStream, whose posted
 * work runs in turns on the delivery pool.
 */
#include "base/http/local_body.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "base/http/detach.h"
#include "base/serial_turns.h"

namespace unicorv::base::http {

LocalBody::~LocalBody() = default;

// False has two meanings. After Close or the end the data is dropped, but on passing kLimit it has
// been taken in full and the writer should wait for the room callback; writing it again would
// duplicate it.
bool LocalBody::Write(std::string_view data) {
  MutexLock l(mu_);
  if (closed_ || ended_) return false;
  if (!data.empty()) {
    if (off_ > 0 && off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    buf_.append(data);
    Ready();
  }
  if (buf_.size() - off_ > kLimit) {
    full_ = true;
    return false;
  }
  return true;
}

void LocalBody::OnRoom(std::function<void()> f) {
  MutexLock l(mu_);
  room_ = f ? std::make_shared<std::function<void()>>(std::move(f)) : nullptr;
}

void LocalBody::Finish() { End(base::OkStatus()); }

void LocalBody::Fail(base::Status why) { End(why.ok() ? base::Unavailable("local body failed") : std::move(why)); }

// The first end wins: a Finish after a Fail, such as the one in ~LocalStream, leaves the failure's
// status in place.
void LocalBody::End(base::Status why) {
  MutexLock l(mu_);
  if (ended_) return;
  ended_ = true;
  end_ = std::move(why);
  Ready();
}

// Called with mu_ held, so the callback must not call back into this body; it should just wake the
// reader.
void LocalBody::Ready() {
  if (ready_) ready_();
}

void LocalBody::SetOnReady(std::function<void()> ready) {
  MutexLock l(mu_);
  ready_ = std::move(ready);
  // Bytes or an end that came before the callback was set would otherwise go untold.
  if (ready_ && (off_ < buf_.size() || ended_)) ready_();
}

LocalBody::Got LocalBody::TryRead(std::span<char> buf) {
  std::shared_ptr<std::function<void()>> room;
  Got got;
  {
    MutexLock l(mu_);
    // off_ marks how much of buf_ was read. With 5 bytes buffered and the body ended, a buffer of
    // 3 gets 3, then 2, and the next call gets the end.
    size_t n = std::min(buf.size(), buf_.size() - off_);
    if (n > 0) {
      std::memcpy(buf.data(), buf_.data() + off_, n);
      off_ += n;
      got.n = n;
      if (off_ == buf_.size()) {
        // The room of a burst is not kept past it.
        if (buf_.capacity() > kLimit) std::string().swap(buf_);
        else buf_.clear();
        off_ = 0;
      }
      // Fires once for each overflow, when the unread bytes are back at kLimit or fewer. The call
      // itself waits until mu_ is released, so the callback may Write at once.
      if (full_ && buf_.size() - off_ <= kLimit) {
        full_ = false;
        room = room_;
      }
    } else if (ended_) {
      got.ended = true;
      got.status = end_;
    }
  }
  if (room && *room) (*room)();
  return got;
}

void LocalBody::Close() {
  std::shared_ptr<std::function<void()>> room;
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    ready_ = nullptr;
    std::string().swap(buf_);
    off_ = 0;
    room = room_;
  }
  if (room && *room) (*room)();
}

namespace {

// 32 hex digits from 16 random bytes (0x3f gives "3f"), or empty when RAND_bytes fails, which
// makes Open return an empty Opened.
std::string RandomToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

struct Waiting {
  std::string target, reply;
  std::weak_ptr<LocalBody> body;
};

struct Table {
  Mutex mu;
  std::map<std::string, Waiting, std::less<>> waiting GUARDED_BY(mu);
  std::multiset<int> ports GUARDED_BY(mu);
  uint64_t claimed GUARDED_BY(mu) = 0;
};

Table& TheTable() {
  // Never destroyed, so a Holder let go during process exit still finds its table.
  static auto* t = new Table;
  return *t;
}

// A body waiting to be claimed leaves the table with its last holder.
struct Holder {
  std::string token;
  std::shared_ptr<LocalBody> body;
  ~Holder() {
    auto& t = TheTable();
    MutexLock l(t.mu);
    t.waiting.erase(token);
  }
};

}  // namespace

LocalBodies::Opened LocalBodies::Open(std::string_view target) {
  Opened o;
  o.token = RandomToken();
  o.reply = RandomToken();
  if (o.token.empty() || o.reply.empty()) return {};
  auto holder = std::make_shared<Holder>();
  holder->token = o.token;
  holder->body = std::make_shared<LocalBody>();
  // Shares the Holder's count but points at its body: when the last copy goes, ~Holder takes the
  // entry out, then the body is freed. The table's own reference is weak and keeps nothing alive.
  o.body = std::shared_ptr<LocalBody>(holder, holder->body.get());
  auto& t = TheTable();
  MutexLock l(t.mu);
  t.waiting[o.token] = Waiting{std::string(target), o.reply, o.body};
  return o;
}

std::shared_ptr<LocalBody> LocalBodies::Claim(std::string_view token, std::string_view target, std::string_view remote,
                                              std::string* reply) {
  if (!remote.starts_with("127.") && !remote.starts_with("[::1]:")) return nullptr;
  auto& t = TheTable();
  MutexLock l(t.mu);
  auto it = t.waiting.find(token);
  if (it == t.waiting.end() || it->second.target != target) return nullptr;
  // Null in the short time between the last holder letting go and ~Holder getting the lock.
  auto body = it->second.body.lock();
  if (body) {
    *reply = it->second.reply;
    ++t.claimed;
  }
  t.waiting.erase(it);
  return body;
}

uint64_t LocalBodies::Claimed() {
  auto& t = TheTable();
  MutexLock l(t.mu);
  return t.claimed;
}

void LocalBodies::ServeAt(int port) {
  auto& t = TheTable();
  MutexLock l(t.mu);
  t.ports.insert(port);
}

void LocalBodies::StopServingAt(int port) {
  auto& t = TheTable();
  MutexLock l(t.mu);
  // A port may be registered more than once; erasing by iterator takes out one registration, where
  // erasing by value would take them all.
  if (auto it = t.ports.find(port); it != t.ports.end()) t.ports.erase(it);
}

bool LocalBodies::ServedHere(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, colon), port_text = rest.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  if (port_text.empty() || port_text.size() > 5) return false;
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  auto& t = TheTable();
  MutexLock l(t.mu);
  return t.ports.contains(port);
}

namespace {

// What is posted to a local stream runs in turns on the delivery pool, not
// on the connection's loop: posted from a delivery turn (the watch cache's
// dispatch), it runs next on the same thread, and so does the reader's
// turn it wakes, with no thread woken between them.
class Posts {
 public:
  static std::shared_ptr<Posts> Make() {
    // The last holder may let go inside a turn of its own, which its turns
    // must outlive: it goes on another thread then.
    return std::shared_ptr<Posts>(new Posts, [](Posts* p) {
      if (running_ == p && base::DeliveryPool().TrySubmit([p] { delete p; })) return;
      delete p;
    });
  }
  void Post(std::function<void()> f) {
    {
      MutexLock l(mu_);
      queue_.push_back(std::move(f));
    }
    turns_.Wake();
  }
  bool InTurn() const { return running_ == this; }

 private:
  Posts() = default;
  static constexpr int kPerTurn = 16;
  // If 40 items are queued and no more come, the turns run 16, 16 and 8 of them and return true,
  // true and false.
  bool Turn() {
    Posts* const outer = running_;
    running_ = this;
    bool more = false;
    for (int n = 0; n < kPerTurn; ++n) {
      // Scoped to one round, so what it holds is let go while running_ is still set: if that was
      // the last hold on this Posts, the deleter can tell it is inside its own turn.
      std::function<void()> f;
      {
        MutexLock l(mu_);
        if (queue_.empty()) break;
        f = std::move(queue_.front());
        queue_.pop_front();
        more = !queue_.empty();
      }
      f();
    }
    // Put back rather than cleared, so InTurn stays right for a turn that this one ran inside.
    running_ = outer;
    return more;
  }

  static thread_local Posts* running_;
  Mutex mu_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  // Declared last to be destroyed first, while the queue and the lock its turns use still exist.
  SerialTurns turns_{[this] { return Turn(); }};
};
thread_local Posts* Posts::running_ = nullptr;

class LocalStream final : public DetachedStream {
 public:
  LocalStream(std::shared_ptr<LocalBody> body, std::shared_ptr<DetachedStream> out)
      : body_(std::move(body)), out_(std::move(out)), posts_(Posts::Make()) {}
  // A writer that drops the stream unfinished still ends the body, so its reader does not wait for
  // ever.
  ~LocalStream() override { body_->Finish(); }

  bool Write(std::string_view data) override { return body_->Write(data); }
  void Finish() override {
    body_->Finish();
    out_->Finish();
  }
  void FinishWithTrailers(std::vector<std::pair<std::string, std::string>> trailers) override {
    body_->Finish();
    out_->FinishWithTrailers(std::move(trailers));
  }
  // The peer's leaving is told by `out`, the reader's room by the body.
  void OnRoom(std::function<void()> f) override {
    // Either side may call it, so it must bear being called while the other still has no room.
    body_->OnRoom(f);
    out_->OnRoom(std::move(f));
  }
  void OnEnd(std::function<void()> f) override { out_->OnEnd(std::move(f)); }
  void Post(std::function<void()> f) override { posts_->Post(std::move(f)); }
  bool InPostedWork() const override { return posts_->InTurn(); }

 private:
  const std::shared_ptr<LocalBody> body_;
  const std::shared_ptr<DetachedStream> out_;
  const std::shared_ptr<Posts> posts_;
};

}  // namespace

std::shared_ptr<DetachedStream> AsDetached(std::shared_ptr<LocalBody> body, std::shared_ptr<DetachedStream> out) {
  return std::make_shared<LocalStream>(std::move(body), std::move(out));
}

}  // namespace unicorv::base::http
