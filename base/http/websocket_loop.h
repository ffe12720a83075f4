// A WebSocket driven by its connection's event loop (base/http/ready.h): no
// thread waits on the peer, neither for what it sends nor for room to send
// to it. What the peer sends is read as it comes (pings answered, a close
// answered and the connection then ended); what is written queues and goes
// as the socket takes it, a queue that makes no progress for the write
// time-out ending the connection. Given a charge of the server's answer
// budget, the queue's bytes are counted in it as a detached answer's are,
// and bytes that can wait (WriteIfFits) wait for their owner's room.
//
// Thread safety: Post from any thread; everything else, and every callback,
// on the connection's loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/http/answer_budget.h"
#include "base/http/detach.h"
#include "base/http/ready.h"
#include "base/http/websocket.h"
#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::base::http {

class LoopWebSocket final : public std::enable_shared_from_this<LoopWebSocket> {
 public:
  struct Options {
    std::function<void(WebSocketMessage)> on_message;  // null: dropped
    // The queue went out after a Write found it over `max_unsent`, or the
    // owner has room again after a WriteIfFits that waited.
    std::function<void()> on_room;
    // Once, when the connection ended: the peer closed or went, broke the
    // protocol, a write failed or timed out, Close went out, or Abort.
    std::function<void(base::Status)> on_end;
    size_t max_unsent = 256 << 10;
    std::chrono::milliseconds write_timeout{60000};  // zero: none
    base::clock::Clock* clock = nullptr;             // the real one when null
  };

  // Takes `ws` over and starts reading on its loop; null (and `ws` left to
  // the caller) when its connection has no loop. What is queued counts in
  // `charge` (of no pool: nowhere) until it went.
  static std::shared_ptr<LoopWebSocket> Start(std::unique_ptr<WebSocketConn>& ws, Options o,
                                              AnswerBudget::Charge charge = {});

  LoopWebSocket(std::unique_ptr<WebSocketConn> ws, ReadyConn& ready, Options o, AnswerBudget::Charge charge = {});
  ~LoopWebSocket();

  // Queues one message; false once more than `max_unsent` wait unsent
  // (on_room tells when they went), once the queue holds more than its
  // owner's share (on_room once the budget has room), or after the end.
  bool Write(bool binary, std::string_view data);
  // Write for a message that can wait (a watch's next event): where the
  // charge's owner may not use the reserve, it is queued only when what it
  // adds to the queue fits in the owner's room now; else nothing is queued
  // (kWaits) and on_room tells when to try again. kFull as Write's false.
  DetachedStream::Fit WriteIfFits(bool binary, std::string_view data);
  // A close frame after what is queued; the connection ends once it went,
  // or with a `linger`, once the peer answered it (what it sends meanwhile
  // read and dropped, so that it reads all that went before) or the linger
  // passed.
  void Close(uint16_t code, std::string_view reason = {},
             std::chrono::milliseconds linger = std::chrono::milliseconds(0));
  // While held, nothing more is read from the peer: its sends wait in the
  // socket (a consumer that fell behind holds it back).
  void HoldReads(bool hold);
  // Ends the connection at once, without a close frame.
  void Abort(base::Status why);
  bool ended() const { return ended_; }
  size_t unsent() const { return out_.size() - out_off_; }

  void Post(std::function<void()> f) { ready_.Post(std::move(f)); }

 private:
  void Pump();
  void ArmPump(bool readable);
  base::Status Queue(std::string frame);
  void Flush();
  void ArmWriteTimer();
  void CheckWrite();
  void End(base::Status why);
  // The queue's allocated room, which the charge holds (Count).
  size_t Room() const;
  void Count();
  // on_room once a take of `fits` fits, or (0) the owner has room.
  void WaitForBudget(size_t fits);
  void BudgetRoom();

  base::clock::Clock& clock() const;

  const std::unique_ptr<WebSocketConn> ws_;
  ReadyConn& ready_;
  const Options opts_;
  std::string out_;
  size_t out_off_ = 0;
  bool waiting_write_ = false;  // a WhenWritable is under way
  bool full_ = false;           // a Write found the queue over its bound
  bool closing_ = false;        // the peer closed, or Close: end once the queue went
  bool ended_ = false;
  bool budget_wait_ = false;  // waits for the owner's room (WhenFits)
  bool lingering_ = false;    // Close waits for the peer's answer
  bool held_ = false;         // HoldReads
  bool pump_armed_ = false;   // a Pump is posted or waits for the socket
  AnswerBudget::Charge charge_;
  base::Status end_status_;  // what ends it once the queue went
  base::clock::SteadyTime last_progress_{};
  base::Mutex timer_mu_;
  std::unique_ptr<base::clock::Timer> write_timer_ GUARDED_BY(timer_mu_);
  std::unique_ptr<base::clock::Timer> linger_timer_ GUARDED_BY(timer_mu_);
};

}  // namespace unicorv::base::http
