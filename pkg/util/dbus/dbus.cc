/*
 * Wraps libdbus connections: method calls run on the caller's thread and block until done, while
 * one thread per connection dispatches incoming messages and pushes signals to the registered
 * queues. A bus is connected on first use and the connection kept for later callers. A call goes
 * from an object to its connection, which builds the message, sends it and returns a call that is
 * already finished. Two mutexes guard what the threads share: one the list of queues, the other
 * the count of calls that makes the receiving thread step aside. Shutdown works through stop
 * tokens, one for the thread and one for each registration.
 */
#include "pkg/util/dbus/dbus.h"

#include <dbus/dbus.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::pkg::util::dbus {
namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// How long the receiving thread waits for input before it looks at its stop.
constexpr int kReadSliceMs = 200;

// Pairs the initialisation libdbus requires with the release of the texts it may have filled in.
// Text gives "name: message", with both parts empty when no error was set.
struct Err {
  DBusError e;
  Err() { dbus_error_init(&e); }
  ~Err() { dbus_error_free(&e); }
  std::string Text() const { return fmt::format("{}: {}", e.name ? e.name : "", e.message ? e.message : ""); }
};

// Owns one reference to a message, or none while m is null. m may be filled in later, as Send does
// with the reply.
struct MessageRef {
  DBusMessage* m = nullptr;
  explicit MessageRef(DBusMessage* x) : m(x) {}
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef() {
    if (m) dbus_message_unref(m);
  }
};

std::vector<Value> ReadBody(DBusMessage* m) {
  std::vector<Value> out;
  DBusMessageIter it;
  // False means the message has no arguments.
  if (!dbus_message_iter_init(m, &it)) return out;
  do {
    int t = dbus_message_iter_get_arg_type(&it);
    if (t == DBUS_TYPE_INVALID) break;
    if (t == DBUS_TYPE_STRING || t == DBUS_TYPE_OBJECT_PATH || t == DBUS_TYPE_SIGNATURE) {
      // The library hands out a pointer into the message, so the text is copied before the message
      // goes.
      const char* s = nullptr;
      dbus_message_iter_get_basic(&it, &s);
      out.emplace_back(std::string(s ? s : ""));
    } else if (t == DBUS_TYPE_BOOLEAN) {
      dbus_bool_t b = 0;
      dbus_message_iter_get_basic(&it, &b);
      out.emplace_back(static_cast<bool>(b));
    } else if (t == DBUS_TYPE_DOUBLE) {
      double d = 0;
      dbus_message_iter_get_basic(&it, &d);
      out.emplace_back(d);
    } else if (t == DBUS_TYPE_BYTE || t == DBUS_TYPE_UINT16 || t == DBUS_TYPE_UINT32 || t == DBUS_TYPE_UINT64) {
      // The union has room for each of these types; the member read below must match the type tag.
      DBusBasicValue v{};
      dbus_message_iter_get_basic(&it, &v);
      out.emplace_back(t == DBUS_TYPE_BYTE     ? uint64_t{v.byt}
                       : t == DBUS_TYPE_UINT16 ? uint64_t{v.u16}
                       : t == DBUS_TYPE_UINT32 ? uint64_t{v.u32}
                                               : uint64_t{v.u64});
    } else if (t == DBUS_TYPE_INT16 || t == DBUS_TYPE_INT32 || t == DBUS_TYPE_INT64) {
      DBusBasicValue v{};
      dbus_message_iter_get_basic(&it, &v);
      out.emplace_back(t == DBUS_TYPE_INT16 ? int64_t{v.i16} : t == DBUS_TYPE_INT32 ? int64_t{v.i32} : int64_t{v.i64});
    } else {
      // Arrays, structs, variants and other types are not decoded, but they keep their place, so
      // the values after them keep their index.
      out.emplace_back(std::monostate{});
    }
  } while (dbus_message_iter_next(&it));
  return out;
}

// Appends args in order. Integers go out at 64 bits whatever their width was when read, so an
// INT32 taken from a reply would be sent on as INT64. On false the message may already hold some
// of the arguments and must be dropped, as Send does.
bool AppendArgs(DBusMessage* m, const std::vector<Value>& args) {
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  for (const auto& a : args) {
    bool ok = std::visit(
        [&](const auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // The append call wants the address of a char pointer, not the pointer itself.
            const char* s = v.c_str();
            return dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &s);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            dbus_int64_t x = v;
            return dbus_message_iter_append_basic(&it, DBUS_TYPE_INT64, &x);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            dbus_uint64_t x = v;
            return dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT64, &x);
          } else if constexpr (std::is_same_v<T, double>) {
            return dbus_message_iter_append_basic(&it, DBUS_TYPE_DOUBLE, &v);
          } else if constexpr (std::is_same_v<T, bool>) {
            // The library reads a boolean as a dbus_bool_t, which is wider than a C++ bool, so the
            // value is converted first.
            dbus_bool_t b = v;
            return dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &b);
          } else {
            return false;  // nothing to send for an undecoded value
          }
        },
        a);
    if (!ok) return false;
  }
  return true;
}

class FinishedCall final : public Call {
 public:
  FinishedCall(base::Status st, std::vector<Value> values) : st_(std::move(st)), values_(std::move(values)) {}
  base::Status Store(std::vector<Value>* out) override {
    // Copies the values, so Store can be called again; after an error out is left as it was.
    if (st_.ok() && out) *out = values_;
    return st_;
  }

 private:
  base::Status st_;
  std::vector<Value> values_;
};

class ConnImpl;

class ObjectImpl final : public Object {
 public:
  ObjectImpl(std::shared_ptr<ConnImpl> conn, std::string name, std::string path)
      : conn_(std::move(conn)), name_(std::move(name)), path_(std::move(path)) {}
  std::unique_ptr<Call> CallMethod(const std::string& method, uint32_t flags, const std::vector<Value>& args) override;

 private:
  // Shared ownership keeps the connection open for as long as the object lives.
  std::shared_ptr<ConnImpl> conn_;
  std::string name_, path_;
};

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  explicit ConnImpl(DBusConnection* c) : c_(c) {}
  ~ConnImpl() override {
    // The thread's stop comes first, so that Deliver goes on to no further queue once the Push
    // under way returns. The queue stops then tell that Push to end; without them the join could
    // wait on it.
    reader_.request_stop();
    {
      base::MutexLock l(mu_);
      for (auto& q : queues_) q.stop->request_stop();
    }
    if (reader_.joinable()) reader_.join();
    // Must follow the join, as the receiving thread uses c_ until it ends. A private connection
    // has to be closed before its last reference is dropped.
    dbus_connection_close(c_);
    dbus_connection_unref(c_);
  }

  void Start() {
    // The thread holds a plain this and no shared pointer, so it does not keep the connection
    // alive; the destructor joins it.
    reader_ = std::jthread([this](std::stop_token stop) { Receive(stop); });
  }

  std::unique_ptr<Object> BusObject() override { return RemoteObject(kBusName, kBusPath); }
  std::unique_ptr<Object> RemoteObject(const std::string& name, const std::string& path) override {
    // shared_from_this needs an owning shared_ptr, which Connect creates.
    return std::make_unique<ObjectImpl>(shared_from_this(), name, path);
  }

  void AddSignalQueue(std::shared_ptr<SignalQueue> queue) override {
    base::MutexLock l(mu_);
    // A queue added twice is pushed each signal twice; RemoveSignalQueue takes out both entries.
    queues_.push_back({std::move(queue), std::make_shared<std::stop_source>()});
  }

  void RemoveSignalQueue(const std::shared_ptr<SignalQueue>& queue) override {
    base::MutexLock l(mu_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      if (it->queue == queue) {
        // Deliver may be pushing to this queue from its own copy of the list. The copy shares the
        // stop source, so the request reaches that Push too.
        it->stop->request_stop();
        it = queues_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::unique_ptr<Call> Send(const std::string& dest, const std::string& path, const std::string& method,
                             uint32_t flags, const std::vector<Value>& args) {
    // The last dot parts interface and member: "org.freedesktop.DBus.AddMatch" gives
    // "org.freedesktop.DBus" and "AddMatch". Names with no dot, or with an empty part on either
    // side of the last one, are refused.
    size_t dot = method.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == method.size()) {
      return std::make_unique<FinishedCall>(base::InvalidArgument(fmt::format("dbus: bad method name {}", method)),
                                            std::vector<Value>{});
    }
    const std::string iface = method.substr(0, dot), member = method.substr(dot + 1);
    MessageRef msg(dbus_message_new_method_call(dest.c_str(), path.c_str(), iface.c_str(), member.c_str()));
    if (!msg.m || !AppendArgs(msg.m, args)) {
      return std::make_unique<FinishedCall>(base::InvalidArgument(fmt::format("dbus: cannot build {}", method)),
                                            std::vector<Value>{});
    }
    if (flags & kFlagNoReplyExpected) {
      dbus_message_set_no_reply(msg.m, TRUE);
      bool sent = false;
      {
        CallTurn turn(*this);
        // True says that the message was queued, not that the peer received it.
        sent = dbus_connection_send(c_, msg.m, nullptr);
        dbus_connection_flush(c_);
      }
      return std::make_unique<FinishedCall>(
          sent ? base::OkStatus() : base::Unavailable(fmt::format("dbus: cannot send {}", method)),
          std::vector<Value>{});
    }
    Err err;
    MessageRef reply(nullptr);
    {
      CallTurn turn(*this);
      // Null covers an error reply from the peer as well as a timeout or a lost connection. All of
      // them come back as Unavailable, and the text in err tells them apart.
      reply.m = dbus_connection_send_with_reply_and_block(c_, msg.m, DBUS_TIMEOUT_USE_DEFAULT, &err.e);
    }
    if (!reply.m) {
      return std::make_unique<FinishedCall>(base::Unavailable(fmt::format("dbus {}: {}", method, err.Text())),
                                            std::vector<Value>{});
    }
    return std::make_unique<FinishedCall>(base::OkStatus(), ReadBody(reply.m));
  }

 private:
  struct Registered {
    std::shared_ptr<SignalQueue> queue;
    // Shared between the list and the copies Deliver makes, so a stop requested through one is
    // seen through the other.
    std::shared_ptr<std::stop_source> stop;
  };

  // The bus library lends its I/O path to one thread at a time and wakes a
  // waiting caller without handing the path over, so a receive loop that
  // asks again at once can keep a call or a flush waiting for ever (its
  // reply already read). While one is under way the loop lets it do the
  // reading; what it reads besides its reply waits in the queue for the
  // loop's next dispatch.
  class CallTurn {
   public:
    explicit CallTurn(ConnImpl& c) : c_(c) {
      base::MutexLock l(c_.turn_mu_);
      ++c_.calls_;
    }
    ~CallTurn() {
      base::MutexLock l(c_.turn_mu_);
      // The mutex is held for the count alone, so calls from several threads can overlap; the last
      // one to end wakes the loop.
      if (--c_.calls_ == 0) c_.turn_cv_.NotifyAll();
    }
    CallTurn(const CallTurn&) = delete;
    CallTurn& operator=(const CallTurn&) = delete;

   private:
    ConnImpl& c_;
  };

  // Dispatching (not popping) lets a reply reach the call that waits for
  // it on another thread; the filter sees every other message.
  void Receive(std::stop_token stop) {
    dbus_connection_add_filter(c_, &ConnImpl::Filter, this, nullptr);
    // Needs no lock: Deliver reads it inside the dispatch below, on this same thread.
    stop_ = stop;
    while (!stop.stop_requested()) {
      {
        // Released before the read below, so a call that starts meanwhile can raise the count at
        // once.
        base::MutexLock l(turn_mu_);
        if (!turn_cv_.Wait(l, stop, [this]() REQUIRES(turn_mu_) { return calls_ == 0; })) break;
      }
      // Gives false once the connection has ended. On an idle bus it returns after the 200 ms
      // slice, which bounds how long a stop request goes unnoticed.
      if (!dbus_connection_read_write_dispatch(c_, kReadSliceMs)) {
        base::LogWarning("dbus: the bus connection ended");
        break;
      }
    }
    dbus_connection_remove_filter(c_, &ConnImpl::Filter, this);
  }

  static DBusHandlerResult Filter(DBusConnection*, DBusMessage* m, void* self) {
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL) static_cast<ConnImpl*>(self)->Deliver(m);
    // Said for signals as well, so that other handlers and the library still get the message.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  void Deliver(DBusMessage* m) {
    const char* sender = dbus_message_get_sender(m);
    const char* path = dbus_message_get_path(m);
    const char* iface = dbus_message_get_interface(m);
    const char* member = dbus_message_get_member(m);
    // The name joins interface and member, as in "org.freedesktop.DBus.NameOwnerChanged"; header
    // fields the message lacks become empty text.
    Signal s{sender ? sender : "", path ? path : "", fmt::format("{}.{}", iface ? iface : "", member ? member : ""),
             ReadBody(m)};
    std::vector<Registered> to;
    {
      base::MutexLock l(mu_);
      // Copied so that Push runs without mu_. A waiting Push would otherwise block
      // RemoveSignalQueue and the destructor, which need the mutex to request its stop.
      to = queues_;
    }
    for (const auto& r : to) {
      if (stop_.stop_requested()) return;
      r.queue->Push(s, r.stop->get_token());
    }
  }

  DBusConnection* const c_;
  std::stop_token stop_;  // the receiving thread's
  base::Mutex mu_;
  std::vector<Registered> queues_ GUARDED_BY(mu_);
  base::Mutex turn_mu_;
  base::CondVar turn_cv_;
  int calls_ GUARDED_BY(turn_mu_) = 0;  // calls and flushes under way
  std::jthread reader_;
};

std::unique_ptr<Call> ObjectImpl::CallMethod(const std::string& method, uint32_t flags,
                                             const std::vector<Value>& args) {
  return conn_->Send(name_, path_, method, flags, args);
}

base::Result<std::shared_ptr<Connection>> Connect(const std::string& address, DBusBusType type) {
  static std::once_flag once;
  // libdbus needs its locking set up before several threads use it; once per process is enough.
  std::call_once(once, [] { dbus_threads_init_default(); });
  Err err;
  DBusConnection* c = nullptr;
  if (!address.empty()) {
    // Opening by address only connects, so registering with the bus is a step of its own here,
    // while dbus_bus_get_private does both. Both ways give a private connection, which the
    // destructor is allowed to close; a shared one must not be closed by its users.
    c = dbus_connection_open_private(address.c_str(), &err.e);
    if (c && !dbus_bus_register(c, &err.e)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      return base::Unavailable(fmt::format("cannot register on the bus {}: {}", address, err.Text()));
    }
  } else {
    c = dbus_bus_get_private(type, &err.e);
  }
  if (!c) return base::Unavailable(err.Text());
  // A dropped bus ends the connection, never the process.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  auto conn = std::make_shared<ConnImpl>(c);
  conn->Start();
  return std::shared_ptr<Connection>(std::move(conn));
}

class DBusImpl final : public Interface {
 public:
  explicit DBusImpl(Addresses a) : a_(std::move(a)) {}
  base::Result<std::shared_ptr<Connection>> SystemBus() override {
    return Cached(system_, a_.system, DBUS_BUS_SYSTEM);
  }
  base::Result<std::shared_ptr<Connection>> SessionBus() override {
    return Cached(session_, a_.session, DBUS_BUS_SESSION);
  }

 private:
  base::Result<std::shared_ptr<Connection>> Cached(std::shared_ptr<Connection>& slot, const std::string& address,
                                                   DBusBusType type) {
    // Held across Connect, so two first callers cannot open two connections; a slow connect holds
    // up callers for the other bus too. After a failure the slot is still empty and the next call
    // tries again.
    base::MutexLock l(mu_);
    if (slot) return slot;
    UNICORV_ASSIGN_OR_RETURN(slot, Connect(address, type));
    return slot;
  }

  const Addresses a_;
  base::Mutex mu_;
  std::shared_ptr<Connection> system_, session_;
};

}  // namespace

std::shared_ptr<Interface> New(Addresses addresses) { return std::make_shared<DBusImpl>(std::move(addresses)); }

}  // namespace unicorv::pkg::util::dbus
