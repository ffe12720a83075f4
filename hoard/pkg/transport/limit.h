// A cap on the connections a listener has accepted and not yet closed: the
// client listeners keep part of the process's descriptor limit for the
// store's own files and sockets.
//
// Thread safety: Accept may run on several threads at once; a Conn may be
// closed or released from any thread, each slot is given back exactly once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/status.h"

namespace unicorv::hoard::pkg::transport {

class LimitListener {
 public:
  // Accepts one connection, waiting while none is pending, and gives up
  // with an error once `stop` is requested.
  using AcceptFunc = std::function<base::Result<int>(std::stop_token)>;

  // How often a full listener looks at descriptors handed over with
  // ReleaseWhenClosed.
  static constexpr std::chrono::milliseconds kSweep{100};

  LimitListener(size_t capacity, AcceptFunc accept);
  ~LimitListener();
  LimitListener(const LimitListener&) = delete;
  LimitListener& operator=(const LimitListener&) = delete;

  // One accepted connection and its slot. Copies share the slot.
  class Conn {
   public:
    int fd() const;
    // Closes the descriptor and gives the slot back, each at most once
    // however often it is called; the first call's result is returned.
    base::Status Close();
    // Gives the slot back without closing: the descriptor's new owner has
    // closed it.
    void Release();
    // Gives the slot back once the descriptor no longer names this socket,
    // for an owner that closes it without telling anyone. The descriptor
    // must have left this process's hands already or be about to.
    void ReleaseWhenClosed();

    struct State;

   private:
    friend class LimitListener;
    explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  // Takes a slot, waiting while all are taken, then accepts. A failed
  // accept gives its slot back. Cancelled once `stop` is requested.
  base::Result<Conn> Accept(std::stop_token stop = {});
  // Slots taken. Those of descriptors handed over with ReleaseWhenClosed
  // count until a full listener notices they were closed.
  size_t InUse() const;

  struct Sem;

 private:
  size_t capacity_;
  std::shared_ptr<Sem> sem_;
  AcceptFunc accept_;
};

}  // namespace unicorv::hoard::pkg::transport
