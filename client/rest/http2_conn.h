// One TLS connection speaking HTTP/2: a thread of its own moves bytes
// between the socket and the nghttp2 session, and sends whatever the session
// has queued. Client streams and the test server build on it.
//
// Internal to client/rest (it exposes nghttp2 and OpenSSL types).
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"

namespace unicorv::client::rest::h2 {

class Conn {
 public:
  // Takes `fd` and `ssl` (handshake done).
  Conn(int fd, SSL* ssl);
  virtual ~Conn();  // subclasses call Stop() first
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Takes the session (user data: this) and starts the thread.
  void Start(nghttp2_session* session);
  // Ends the thread and waits for it; the socket is shut down.
  void Stop();
  // Wakes the thread after the session was changed under mu.
  void Wake();

  base::Mutex mu;
  base::CondVar cv;  // notified on every change the thread makes
  nghttp2_session* session GUARDED_BY(mu) = nullptr;
  bool ended GUARDED_BY(mu) = false;

 protected:
  // Under mu, once: the session is over (`st` says why) and no more bytes move.
  virtual void OnEnded(const base::Status& st) REQUIRES(mu) = 0;

 private:
  void Loop();
  base::Status Pump(bool& want_out) REQUIRES(mu);

  int fd_;
  int wake_fd_;
  SSL* ssl_;
  std::string out_;
  size_t out_pos_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Attaches socket `fd` (not owned) to `ssl`; its writes never raise SIGPIPE
// when the peer has gone, they fail.
void SetSocket(SSL* ssl, int fd);

// Header pairs for nghttp2, pointing into the strings given.
nghttp2_nv NV(const std::string& name, const std::string& value);

}  // namespace unicorv::client::rest::h2
