// The system and session message buses: method calls on remote objects and
// the delivery of every signal a connection receives to the queues
// registered on it. The buses' addresses are settings (tests give a bus
// daemon of their own); empty means the library's default (for the system
// bus its well-known socket, or DBUS_SYSTEM_BUS_ADDRESS).
//
// Each connection is private to its Interface and has one receiving thread,
// which hands each signal to every queue in registration order, waiting
// until the queue takes it: a queue whose reader stops holds up the later
// signals of that connection.
//
// Thread safety: Interface fills its cache under a lock; a Connection and
// its Objects may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bounded_queue.h"
#include "base/status.h"

namespace unicorv::pkg::util::dbus {

// A basic value of a message body; monostate stands for any other type
// (containers, variants), which this layer does not decode.
using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool>;

struct Signal {
  std::string sender;
  std::string path;
  std::string name;  // interface "." member
  std::vector<Value> body;
};

// An empty entry tells the reader to end.
using SignalQueue = base::BoundedQueue<std::optional<Signal>>;

// Message flag: send and do not wait for a reply.
inline constexpr uint32_t kFlagNoReplyExpected = 0x1;

class Call {
 public:
  virtual ~Call() = default;
  // The reply's values, or the call's error. `out` may be null.
  virtual base::Status Store(std::vector<Value>* out) = 0;
};

class Object {
 public:
  virtual ~Object() = default;
  // `method` is the interface name, ".", and the member name; flags 0 asks
  // for a reply and waits for it.
  virtual std::unique_ptr<Call> CallMethod(const std::string& method, uint32_t flags,
                                           const std::vector<Value>& args) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The bus daemon's own object (AddMatch and the other standard methods).
  virtual std::unique_ptr<Object> BusObject() = 0;
  // A remote object; nothing is sent until it is called.
  virtual std::unique_ptr<Object> RemoteObject(const std::string& name, const std::string& path) = 0;
  // Every received signal goes to `queue` (twice if registered twice).
  virtual void AddSignalQueue(std::shared_ptr<SignalQueue> queue) = 0;
  // No later signal reaches `queue`; one being handed over is dropped.
  virtual void RemoveSignalQueue(const std::shared_ptr<SignalQueue>& queue) = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // The cached connection; a failure caches nothing, so the next call
  // tries again.
  virtual base::Result<std::shared_ptr<Connection>> SystemBus() = 0;
  virtual base::Result<std::shared_ptr<Connection>> SessionBus() = 0;
};

struct Addresses {
  std::string system;   // empty: the library's system bus
  std::string session;  // empty: the library's session bus
};

std::shared_ptr<Interface> New(Addresses addresses = {});

}  // namespace unicorv::pkg::util::dbus
