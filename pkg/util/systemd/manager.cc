/*
 * Talks to systemd over D-Bus: it restarts, stops and starts units, clears failed states and reads
 * the version. Each operation opens a private connection through Open, sends its request through
 * Call and drops the connection at the end, so concurrent operations share no message queue. Unit
 * changes go through Job, which subscribes to signals, sends the request, gets a job path back and
 * waits for the JobRemoved signal with that path. The small structs tie libdbus objects to scopes,
 * so early returns release them.
 */
#include "pkg/util/systemd/manager.h"

#include <dbus/dbus.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <mutex>

#include "base/strings/quote.h"

namespace unicorv::pkg::util::systemd {
namespace {

constexpr char kDest[] = "org.freedesktop.systemd1";
constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kPrivateSocket[] = "unix:path=/run/systemd/private";

// libdbus wants an error initialized before use and unset whenever it is passed to a call; the
// destructor frees the name and message, so text() must be taken before the scope ends.
struct Err {
  DBusError e;
  Err() { dbus_error_init(&e); }
  ~Err() { dbus_error_free(&e); }
  std::string text() const { return fmt::format("{}: {}", e.name ? e.name : "", e.message ? e.message : ""); }
};

struct Conn {
  DBusConnection* c = nullptr;
  // False for a direct connection to systemd's own socket, where no bus daemon is present to take
  // match rules.
  bool bus = true;
  ~Conn() {
    if (c) {
      // A private connection must be closed before its last reference goes. Shared ones must not
      // be closed, so Open has to use only the private variants.
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
};

struct Msg {
  DBusMessage* m = nullptr;
  // Takes over the caller's reference. Null is accepted, so that Call can check the result of a
  // failed allocation.
  explicit Msg(DBusMessage* x) : m(x) {}
  ~Msg() {
    if (m) dbus_message_unref(m);
  }
};

int TimeoutMs(Deadline d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  // Clamped to 1..INT32_MAX: a deadline 40 ms in the past gives 1, because a negative timeout
  // would ask libdbus for its default one.
  return ms < 1 ? 1 : ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Appends the arguments to a message; false when out of memory.
using Append = std::function<bool(DBusMessageIter*)>;

Append Strings(const std::vector<std::string>& args) {
  // The list is captured by copy because callers pass temporaries that are gone when Call runs the
  // function.
  return [args](DBusMessageIter* it) {
    for (const auto& a : args) {
      const char* s = a.c_str();
      // For strings libdbus takes the address of the pointer, not the pointer itself.
      if (!dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &s)) return false;
    }
    return true;
  };
}

// One (sv) entry of a property array.
bool AppendProperty(DBusMessageIter* array, const Property& p) {
  // Containers nest as struct, then variant, and must be closed in reverse order. On false the
  // message is left half built, and Call discards it without sending.
  DBusMessageIter entry, var;
  if (!dbus_message_iter_open_container(array, DBUS_TYPE_STRUCT, nullptr, &entry)) return false;
  const char* name = p.name.c_str();
  if (!dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name)) return false;
  bool ok = std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          const char* s = v.c_str();
          return dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &var) &&
                 dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &s) &&
                 dbus_message_iter_close_container(&entry, &var);
        } else if constexpr (std::is_same_v<T, bool>) {
          // dbus_bool_t is a 32-bit integer, so passing the address of a C++ bool would make
          // libdbus read past it.
          dbus_bool_t b = v ? TRUE : FALSE;
          return dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &var) &&
                 dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &b) &&
                 dbus_message_iter_close_container(&entry, &var);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          dbus_uint64_t n = v;
          return dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "t", &var) &&
                 dbus_message_iter_append_basic(&var, DBUS_TYPE_UINT64, &n) &&
                 dbus_message_iter_close_container(&entry, &var);
        } else {
          // The remaining case is a list of strings, sent as a variant that holds an array; an
          // empty list still yields a valid empty "as".
          DBusMessageIter list;
          if (!dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &var) ||
              !dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "s", &list)) {
            return false;
          }
          for (const auto& s : v) {
            const char* c = s.c_str();
            if (!dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &c)) return false;
          }
          return dbus_message_iter_close_container(&var, &list) && dbus_message_iter_close_container(&entry, &var);
        }
      },
      p.value);
  return ok && dbus_message_iter_close_container(array, &entry);
}

class DBusManager final : public Manager {
 public:
  explicit DBusManager(std::string bus) : bus_(std::move(bus)) {}

  base::Result<std::unique_ptr<Conn>> Open() {
    // libdbus needs its locks set up before connections are used from several threads; once per
    // process is enough.
    static std::once_flag once;
    std::call_once(once, [] { dbus_threads_init_default(); });
    auto conn = std::make_unique<Conn>();
    Err err;
    if (!bus_.empty()) {
      conn->c = dbus_connection_open_private(bus_.c_str(), &err.e);
      if (conn->c && !dbus_bus_register(conn->c, &err.e)) {
        return base::Unavailable(fmt::format("cannot register on the bus {}: {}", bus_, err.text()));
      }
    } else {
      conn->c = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err.e);
      // Without a system bus, as in early boot, root can still reach systemd through its private
      // socket.
      if (!conn->c && ::geteuid() == 0) {
        // The bus error is dropped before the second attempt, so if that fails too, the message
        // tells of the socket.
        dbus_error_free(&err.e);
        dbus_error_init(&err.e);
        conn->c = dbus_connection_open_private(kPrivateSocket, &err.e);
        conn->bus = false;
      }
    }
    if (!conn->c) return base::Unavailable(fmt::format("cannot connect to the service manager: {}", err.text()));
    // libdbus by default ends the whole process when a bus connection is lost; here a lost
    // connection must only fail the operation.
    dbus_connection_set_exit_on_disconnect(conn->c, FALSE);
    return conn;
  }

  base::Status ResetFailedUnit(const std::string& name) override {
    UNICORV_ASSIGN_OR_RETURN(auto conn, Open());
    // This method starts no job, so its reply is all there is to wait for.
    return Call(*conn, kManager, "ResetFailedUnit", Strings({name}), InThirtySeconds()).status();
  }

  base::Result<std::string> RestartUnit(const std::string& name, const std::string& mode, Deadline d,
                                        std::stop_token stop) override {
    return Job("RestartUnit", name, Strings({name, mode}), d, stop);
  }
  base::Result<std::string> StopUnit(const std::string& name, const std::string& mode, Deadline d,
                                     std::stop_token stop) override {
    return Job("StopUnit", name, Strings({name, mode}), d, stop);
  }
  base::Result<std::string> StartTransientUnit(const std::string& name, const std::string& mode,
                                               const std::vector<Property>& properties, Deadline d,
                                               std::stop_token stop) override {
    // (name, mode, properties a(sv), auxiliary units a(sa(sv)) — none).
    Append args = [&](DBusMessageIter* it) {
      if (!Strings({name, mode})(it)) return false;
      DBusMessageIter props, aux;
      // The array is opened even when there are no properties, because the method's signature
      // requires it.
      if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(sv)", &props)) return false;
      for (const auto& p : properties)
        if (!AppendProperty(&props, p)) return false;
      return dbus_message_iter_close_container(it, &props) &&
             dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(sa(sv))", &aux) &&
             dbus_message_iter_close_container(it, &aux);
    };
    // `args` refers to this call's parameters, which is sound because Job runs it before
    // returning.
    return Job("StartTransientUnit", name, args, d, stop);
  }

  base::Result<int64_t> Version() override {
    UNICORV_ASSIGN_OR_RETURN(auto conn, Open());
    UNICORV_ASSIGN_OR_RETURN(auto reply, Call(*conn, "org.freedesktop.DBus.Properties", "Get",
                                              Strings({kManager, "Version"}), InThirtySeconds()));
    DBusMessageIter it, var;
    // The type is checked at each level because libdbus getters do not convert: the reply must be
    // a variant, and a string inside it.
    if (!dbus_message_iter_init(reply->m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
      return base::InvalidArgument("systemd: the Version property is not a variant");
    }
    dbus_message_iter_recurse(&it, &var);
    if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_STRING) {
      return base::InvalidArgument("systemd: the Version property is not a string");
    }
    const char* s = nullptr;
    dbus_message_iter_get_basic(&var, &s);
    std::string text = s ? s : "";
    while (!text.empty() && text.front() == '"') text.erase(text.begin());
    while (!text.empty() && text.back() == '"') text.pop_back();
    // Distributions append their own release ("252.38-1"): the leading
    // number is the version.
    size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    // With "252.38-1" n is 3 and the result 252. Up to 18 digits always fit in an int64_t, so
    // stoll cannot throw for range.
    if (n == 0 || n > 18) {
      return base::InvalidArgument(fmt::format("parsing {}: invalid syntax", base::strings::Quote(text)));
    }
    return static_cast<int64_t>(std::stoll(text.substr(0, n)));
  }

 private:
  static Deadline InThirtySeconds() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

  base::Result<std::unique_ptr<Msg>> Call(Conn& conn, const char* iface, const char* method, const Append& args,
                                          Deadline d) {
    Msg msg(dbus_message_new_method_call(kDest, kPath, iface, method));
    if (!msg.m) return base::ResourceExhausted("dbus: out of memory");
    DBusMessageIter it;
    dbus_message_iter_init_append(msg.m, &it);
    if (!args(&it)) return base::ResourceExhausted(fmt::format("dbus {}.{}: out of memory", iface, method));
    Err err;
    // Signals that arrive while this blocks stay in the connection's queue; Job relies on that to
    // find them afterwards.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn.c, msg.m, TimeoutMs(d), &err.e);
    if (!reply) {
      std::string text = fmt::format("dbus {}.{}: {}", iface, method, err.text());
      // The manager's error names say what went wrong.
      if (dbus_error_has_name(&err.e, "org.freedesktop.systemd1.UnitExists")) return base::Status(kErrUnitExists, text);
      if (dbus_error_has_name(&err.e, "org.freedesktop.systemd1.NoSuchUnit")) return base::Status(kErrNoSuchUnit, text);
      // Other failures, a reply that did not come in time among them, end here.
      return base::Unavailable(text);
    }
    return std::make_unique<Msg>(reply);
  }

  // Returns systemd's own word for how the job ended, such as "done" or "failed"; an OK result
  // therefore means the job finished, not that it succeeded.
  base::Result<std::string> Job(const char* method, const std::string& name, const Append& args, Deadline d,
                                std::stop_token stop) {
    UNICORV_ASSIGN_OR_RETURN(auto conn, Open());
    Err err;
    if (conn->bus) {
      // The match and the subscription come before the request: a short job may end before its
      // reply is handled, and its signal would otherwise be lost.
      dbus_bus_add_match(conn->c, "type='signal',interface='org.freedesktop.systemd1.Manager',member='JobRemoved'",
                         &err.e);
      if (dbus_error_is_set(&err.e)) return base::Unavailable("dbus: cannot watch jobs: " + err.text());
    }
    UNICORV_RETURN_IF_ERROR(Call(*conn, kManager, "Subscribe", Strings({}), d).status());
    UNICORV_ASSIGN_OR_RETURN(auto reply, Call(*conn, kManager, method, args, d));
    const char* job = nullptr;
    if (!dbus_message_get_args(reply->m, &err.e, DBUS_TYPE_OBJECT_PATH, &job, DBUS_TYPE_INVALID)) {
      return base::InvalidArgument(fmt::format("dbus {}: bad reply: {}", method, err.text()));
    }
    std::string want = job;
    // The job's end arrives as a signal; the wait has the caller's limit
    // and ends with its stop.
    while (true) {
      // The queue is drained before stop and deadline are checked, so a job whose end has already
      // arrived is reported even when time is up.
      while (DBusMessage* raw = dbus_connection_pop_message(conn->c)) {
        Msg m(raw);
        if (!dbus_message_is_signal(m.m, kManager, "JobRemoved")) continue;
        dbus_uint32_t id = 0;
        const char *path = nullptr, *unit = nullptr, *result = nullptr;
        Err e;
        if (!dbus_message_get_args(m.m, &e.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING,
                                   &unit, DBUS_TYPE_STRING, &result, DBUS_TYPE_INVALID)) {
          continue;
        }
        // Other jobs' signals arrive here too and are passed over; the object path identifies
        // ours. The result is copied because it points into the message, which is released on
        // return.
        if (want == path) return std::string(result);
      }
      // Stop and deadline end only the wait; the job itself goes on in systemd.
      if (stop.stop_requested()) return base::Cancelled(fmt::format("waiting for the job of {} ended", name));
      if (std::chrono::steady_clock::now() >= d) {
        return base::DeadlineExceeded(fmt::format("timed out waiting for the job of {} ({})", name, method));
      }
      // Waits at most 100 ms at a time, so a stop is noticed soon; with 30 ms left to the deadline
      // it waits 30.
      if (!dbus_connection_read_write(conn->c, std::min(100, TimeoutMs(d)))) {
        return base::Unavailable(fmt::format("dbus: the connection ended waiting for the job of {}", name));
      }
    }
  }

  std::string bus_;
};

}  // namespace

base::Result<std::shared_ptr<Manager>> Connect(const std::string& bus) {
  auto m = std::make_shared<DBusManager>(bus);
  // This connection is only a probe, closed at once: it makes an unreachable manager fail here,
  // but later operations connect anew and can still fail.
  UNICORV_RETURN_IF_ERROR(m->Open().status());
  return std::shared_ptr<Manager>(std::move(m));
}

}  // namespace unicorv::pkg::util::systemd
