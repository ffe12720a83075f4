// Serving one exec or attach request: the client's HTTP request upgraded to
// SPDY/3.1 streams (with a negotiated protocol version) or to a WebSocket
// with numbered channels, the streams handed to the executor or attacher,
// and the outcome reported on the error channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/shares.h"
#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/util/framer/io.h"
#include "machinery/util/framer/json_objects.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::server::remotecommand {

namespace framer = ::unicorv::machinery::util::framer;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using container::TerminalSize;
using container::TerminalSizeQueue;
using container::WriteCloser;

// What the client asked for.
struct Options {
  bool Stdin = false;
  bool Stdout = false;
  bool Stderr = false;
  bool TTY = false;
  bool operator==(const Options&) const = default;
};

// From the parameters "input", "output", "error" and "tty" (each on only
// when exactly "1"), read from a url-encoded form in the body of a POST, PUT
// or PATCH first and then from the query; a terminal switches standard error
// off.
base::Result<Options> NewOptions(const base::http::ServerRequest& r);

// Terminal sizes handed over one at a time from the decoder to the runtime:
// taken by Next, or, once the runtime asked for Deliver, handed to its
// function on the decoder's thread (so the runtime needs no thread that
// waits on Next).
class SizeQueue final : public TerminalSizeQueue {
 public:
  // Waits until the runtime took `s` (or its function returned); false
  // once the queue was closed.
  bool Push(TerminalSize s);
  // Never waits: handed to Deliver's function, or else queued for Next
  // behind at most kMaxWaiting others (past them the oldest is dropped:
  // the latest size is what matters). False once the queue was closed.
  bool Offer(TerminalSize s);
  static constexpr size_t kMaxWaiting = 16;
  std::optional<TerminalSize> Next() override;
  // From now on every size goes to `f`, in order, one call at a time; a
  // size waiting for Next goes at once. `f` must not use the queue.
  void Deliver(std::function<void(TerminalSize)> f);
  // No size is handed over after this returns (a call of Deliver's
  // function under way is waited for).
  void Close();

 private:
  bool Hand(TerminalSize s);  // to sink_

  base::Mutex deliver_mu_;  // held over each call of sink_; taken before mu_
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<TerminalSize> waiting_ GUARDED_BY(mu_);
  std::function<void(TerminalSize)> sink_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A stream of one exec or attach session, which tells when the session's
// client is gone (its connection closed): a runtime whose copy would wait
// on a quiet container ends its call then, and the command goes on.
class SessionStream {
 public:
  std::stop_token ClientGone() const { return gone_; }
  void SetClientGone(std::stop_token t) { gone_ = std::move(t); }
  // The input handed to `f` as it arrives, on the session's loop, in place
  // of Read; the answered function gives room back for what went on (the
  // client sends at most the stream's window ahead). Null: Read it.
  using PushFunc = std::function<void(std::string_view data, bool end)>;
  using CreditFunc = std::function<void(size_t n)>;
  virtual CreditFunc PushInput(PushFunc f) { return nullptr; }
  // For a writer whose caller must not wait (an engine connection's loop):
  // Queue takes `data` whole at once; Full answers whether what is queued
  // is enough for now, and then calls `room` once (from any thread) when
  // it went or the session ended. CanQueue false: Write only.
  virtual bool CanQueue() const { return false; }
  virtual base::Status Queue(std::string_view data) { return base::Unimplemented("queueing"); }
  virtual bool Full(std::function<void()> room) { return false; }

 protected:
  ~SessionStream() = default;

 private:
  std::stop_token gone_;
};
// The token of the first of these streams that belongs to a session; one
// never requested when none does (or all are null).
std::stop_token ClientGone(const framer::Reader* in, const framer::Writer* out, const framer::Writer* err);
// `in` pushed (SessionStream::PushInput) when it is a session's stream that
// can be; null otherwise.
SessionStream::CreditFunc PushInput(framer::Reader* in, SessionStream::PushFunc f);

// How a command ended when it ran to an exit code other than 0.
struct ExitCode {
  int code = 0;
};

// The end of a call that goes on after it returned: what the call would
// have answered, and the exit code as ExecInContainer sets it.
using ExecDone = std::function<void(base::Status, std::optional<ExitCode>)>;

// Runs a command in a container with the given streams. A command that
// exited non-zero returns an error whose message is the exit error's text
// and sets *exit (when the process is known to have exited).
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Status ExecInContainer(const std::string& pod, const std::string& uid, const std::string& container,
                                       const std::vector<std::string>& cmd, framer::ReadCloser* in, WriteCloser* out,
                                       WriteCloser* err, bool tty, SizeQueue* resize,
                                       std::chrono::milliseconds timeout, std::optional<ExitCode>* exit) = 0;
  // ExecInContainer whose streams are copied without a thread of the
  // caller's while the command runs: true, and `done` gets the end once
  // (it may be before this returns; the streams and `resize` must live
  // until then, and `done` must not wait); false: nothing was started.
  virtual bool StartExecInContainer(const std::string& container, const std::vector<std::string>& cmd,
                                    framer::ReadCloser* in, WriteCloser* out, WriteCloser* err, bool tty,
                                    SizeQueue* resize, ExecDone done) {
    return false;
  }
};

class Attacher {
 public:
  virtual ~Attacher() = default;
  virtual base::Status AttachContainer(const std::string& pod, const std::string& uid, const std::string& container,
                                       framer::ReadCloser* in, WriteCloser* out, WriteCloser* err, bool tty,
                                       SizeQueue* resize) = 0;
  // As Executor::StartExecInContainer (no exit code).
  virtual bool StartAttachContainer(const std::string& container, framer::ReadCloser* in, WriteCloser* out,
                                    WriteCloser* err, bool tty, SizeQueue* resize,
                                    std::function<void(base::Status)> done) {
    return false;
  }
};

// How long a turn may wait in its queue, and its answer when it waited that
// long: no wait bound when `after` is zero or `expired` is empty. `clock`:
// the real one when null.
struct TurnDeadline {
  std::chrono::milliseconds after{0};
  std::function<void()> expired;
  base::clock::Clock* clock = nullptr;
};

// The protocols of one request, and the time-outs of its connection.
struct ServeOptions {
  std::chrono::milliseconds idle_timeout{std::chrono::hours(4)};
  std::chrono::milliseconds creation_timeout{std::chrono::seconds(30)};
  std::vector<std::string> protocols;  // SPDY versions offered, most preferred first
  // Held until the session ended, also when it goes on after the handler
  // returned (the request's place in the agent's stream limits).
  std::shared_ptr<void> hold;
};

// Both answer everything themselves (or log it).
// A SPDY client's streams are waited for without a thread where its
// session is driven from a loop: the call returns once the upgrade went, and
// the rest runs later on a thread of the agent's (`executor` and `attacher`
// are kept until then).
void ServeExec(base::http::ResponseWriter& w, base::http::ServerRequest& r, std::shared_ptr<Executor> executor,
               const std::string& pod, const std::string& uid, const std::string& container,
               const std::vector<std::string>& cmd, const Options& opts, const ServeOptions& serve);
void ServeAttach(base::http::ResponseWriter& w, base::http::ServerRequest& r, std::shared_ptr<Attacher> attacher,
                 const std::string& pod, const std::string& uid, const std::string& container, const Options& opts,
                 const ServeOptions& serve);

// Runs `run` on a pool of 8 threads ("stream-lookup") in a turn of `owner`,
// shared out as the pool that starts sessions is (a user's one at a time, a
// quarter kept for administrators and the cluster's components): what asks
// the runtime before a session (the agent's lookup of a one-use URL, a
// log's container status) waits there, within the pool's count, so a slow
// engine holds back only its own user's. What waits for its turn holds no
// thread. False when the pool could take no task (`run` then never runs).
// A turn still waiting `deadline.after` from when it queued leaves the queue
// and `deadline.expired` runs instead of `run` (on a thread of its own).
bool RunInLookupTurn(const base::ShareOwner& owner, std::function<void()> run, TurnDeadline deadline = {});
// RunInLookupTurn on a pool of 8 threads of its own ("run-command"), shared
// out the same way: a command the agent's /run route runs in a container,
// which waits on the engine until it ends, so that a caller's commands that
// never end hold back only that caller's others.
bool RunInCommandTurn(const base::ShareOwner& owner, std::function<void()> run, TurnDeadline deadline = {});
// RunInLookupTurn's form, for a caller that may be given another pool.
using LookupTurns = std::function<bool(const base::ShareOwner&, std::function<void()>, TurnDeadline)>;

// The WebSocket sub-protocols of the channel protocol.
inline constexpr char kV4BinaryWebsocketProtocol[] = "v4.channel.cvz.internal";
inline constexpr char kV4Base64WebsocketProtocol[] = "v4.base64.channel.cvz.internal";

// ---- pieces, public for their tests

// The status an exec or attach outcome is reported with.
metav1::Status ExecStatus(const base::Status& err, const std::optional<ExitCode>& exit);
metav1::Status AttachStatus(const base::Status& err);
metav1::Status SuccessStatus();
// What the error stream carries for a status: JSON (version 4), or the
// plain message text and nothing for a success (earlier versions).
std::string StatusBytes(const metav1::Status& s, bool json);


// Reads JSON sizes ({"Width":..,"Height":..}, keys in any case) one after
// another from `in` into `q` until the stream ends or a value does not
// decode; then closes `q`.
void DecodeResizeEvents(framer::Reader& in, SizeQueue& q);

// The same decoding fed the bytes as they arrive, for a caller with no
// thread to spare: with `wait` false each size is offered (SizeQueue::Offer)
// and Feed never waits. The queue is closed at the first value that does
// not decode, and by End.
class ResizeDecoder {
 public:
  // A resize event is a few dozen bytes; anything longer is no size (the
  // framer's JSON reader would keep a whole value, however long).
  static constexpr size_t kMaxEvent = 4096;

  ResizeDecoder(SizeQueue& q, bool wait) : q_(q), wait_(wait), split_(kMaxEvent) {}
  // False once the decoding is over.
  bool Feed(std::string_view data);
  void End() { (void)Stop(); }

 private:
  bool Stop();

  SizeQueue& q_;
  const bool wait_;
  machinery::util::framer::JsonObjectSplitter split_;
  bool over_ = false;
};

}  // namespace unicorv::pkg::corvlet::server::remotecommand
