// A streamed answer's body handed to a client in this same process beside
// its connection: the request and the answer's head still go over the
// connection (so filters, audit, metrics, time-outs and the client's
// leaving are as for any answer), but the body's bytes are passed in
// memory, without the TLS records, frames and loop wake-ups of both ends.
//
// The client opens a body for the target it is about to request
// (LocalBodies::Open) and sends the token in kLocalBodyHeader. The server
// claims it by the token and the request's target (Claim), answers the
// claim's reply in the same header of its answer, and writes the body
// through AsDetached's stream, which sends nothing on the connection and
// finishes it after the local body. A client that finds no such reply in
// the answer reads the connection's body as usual. Tokens are sent only to
// ports this process serves (ServedHere) and bind to their target, so an
// answer to another target or from another process never reaches the
// body.
//
// Thread safety: every call may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace unicorv::base::http {

class DetachedStream;

inline constexpr std::string_view kLocalBodyHeader = "X-Unicorv-Local-Body";
// A claimed body's end when the server wrote the answer's bytes to the
// connection after all: the client reads them there.
inline constexpr base::ErrorKind kErrNotLocal{base::Code::kUnavailable, "the body went over the connection"};

class LocalBody {
 public:
  // Unread bytes past which Write answers false (they are kept all the
  // same; OnRoom tells when to go on).
  static constexpr size_t kLimit = 256 << 10;

  LocalBody() = default;
  ~LocalBody();
  LocalBody(const LocalBody&) = delete;
  LocalBody& operator=(const LocalBody&) = delete;

  // The writer's side. Write queues `data`: false when the reader is gone,
  // the body ended, or the unread bytes are over kLimit. Empty `data` only
  // asks whether there is room.
  bool Write(std::string_view data);
  // `f` runs (never under the body's lock) each time the unread bytes fall
  // to kLimit or below after a Write answered false, and once the reader
  // is gone.
  void OnRoom(std::function<void()> f);
  // The end: the reader sees it once every byte before it was read.
  // Idempotent; the first of Finish and Fail counts.
  void Finish();
  void Fail(base::Status why);

  // The reader's side. `ready` runs whenever bytes or the end arrive, and at
  // once when some are there, under the body's lock (it only hands the work
  // on); after SetOnReady(nullptr) returns it runs no more.
  void SetOnReady(std::function<void()> ready);
  struct Got {
    size_t n = 0;
    bool ended = false;  // nothing more comes: `status` says how it ended
    base::Status status;
  };
  // Never waits: bytes (n > 0), nothing yet, or the end once all is read.
  Got TryRead(std::span<char> buf);
  // The reader goes: what is queued is dropped, and the writer's Write
  // answers false from now on.
  void Close();

 private:
  void Ready() REQUIRES(mu_);
  void End(base::Status why);

  base::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);
  size_t off_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  base::Status end_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool full_ GUARDED_BY(mu_) = false;  // a Write answered false since the last room
  std::function<void()> ready_ GUARDED_BY(mu_);
  std::shared_ptr<std::function<void()>> room_ GUARDED_BY(mu_);
};

// The process's bodies waiting to be claimed, and the ports it serves.
class LocalBodies {
 public:
  struct Opened {
    std::string token;
    std::string reply;  // what the claiming server answers in kLocalBodyHeader
    std::shared_ptr<LocalBody> body;
  };
  // A body for a request of `target` ("/path?query" as sent); it waits to be
  // claimed while the caller holds it.
  static Opened Open(std::string_view target);
  // The body `token` names when it was opened for `target` (then it can no
  // longer be claimed) and the request came from a loopback address
  // (`remote`, "ip:port"), with its reply; null otherwise.
  static std::shared_ptr<LocalBody> Claim(std::string_view token, std::string_view target, std::string_view remote,
                                          std::string* reply);
  // The bodies claimed so far in this process.
  static uint64_t Claimed();

  // The ports a server of this process listens on for its own clients.
  static void ServeAt(int port);
  static void StopServingAt(int port);
  // Whether `url` (scheme://host:port/...) names a loopback address at a
  // port served here.
  static bool ServedHere(std::string_view url);
};

// A detached stream whose bytes go to `body` and whose end finishes `body`
// before `out`: nothing is written to `out`, which carries only the
// answer's end, its loop (Post) and the peer's leaving.
std::shared_ptr<DetachedStream> AsDetached(std::shared_ptr<LocalBody> body, std::shared_ptr<DetachedStream> out);

}  // namespace unicorv::base::http
