/*
 * Runs a dbus-daemon as a child process and joins it as a client that answers calls and emits
 * signals. PrivateBus::Start yields the address that Peer::Connect takes. From then on the peer's
 * connection is shared between its serving thread and the callers of Own, Release and Emit, who
 * take a Turn that keeps the serving loop off it. The list of answered calls has a lock of its
 * own, so reading it needs no turn.
 */
#include "pkg/util/dbus/testing/bus.h"

#include <dbus/dbus.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "base/testing/nodebed/command.h"

namespace unicorv::pkg::util::dbus::testing {
namespace {

// An unset error has null strings, which fmt does not accept; they become empty, and the result is
// just ": ".
std::string ErrText(const DBusError& e) { return fmt::format("{}: {}", e.name ? e.name : "", e.message ? e.message : ""); }

}  // namespace

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start() {
  // Owns the daemon from the start: once pid_ and out_ are stored, an early error return ends the
  // process and closes the pipe through the destructor.
  std::unique_ptr<PrivateBus> b(new PrivateBus());
  std::string conf = b->dir_.Write(
      "bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + b->dir_.path() +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                      "<allow receive_sender=\"*\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // With --nofork the daemon stays the direct child, so this pid is the one to signal and wait
  // for.
  UNICORV_ASSIGN_OR_RETURN(auto sp, base::testing::nodebed::Spawn(
                                        {"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"}));
  b->pid_ = sp.pid;
  b->out_ = sp.out;
  ::close(sp.in);
  // The daemon picks the socket's name inside the directory, so the address is known only from the
  // line it prints.
  UNICORV_ASSIGN_OR_RETURN(b->address_, base::testing::nodebed::ReadLine(sp.out, std::chrono::seconds(30)));
  if (b->address_.empty()) return base::Unavailable("dbus-daemon printed no address");
  return b;
}

PrivateBus::~PrivateBus() {
  // The check matters because kill with -1 would signal every process it may. Waiting reaps the
  // child and makes sure it is gone before dir_ is destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

base::Result<std::unique_ptr<Peer>> Peer::Connect(const std::string& address) {
  static std::once_flag once;
  std::call_once(once, [] { dbus_threads_init_default(); });
  DBusError e;
  dbus_error_init(&e);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &e);
  // A private connection must be closed before its last reference is dropped, here as in the
  // destructor.
  if (c && !dbus_bus_register(c, &e)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
  }
  if (!c) {
    std::string why = ErrText(e);
    dbus_error_free(&e);
    return base::Unavailable("peer cannot join the bus: " + why);
  }
  // With this off, losing the daemon ends the connection and not the whole test process.
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  std::unique_ptr<Peer> p(new Peer(c));
  p->server_ = std::jthread([raw = p.get()](std::stop_token s) { raw->Serve(s); });
  return p;
}

Peer::Peer(DBusConnection* c) : c_(c) {}

// A caller's turn on the connection: the serving loop waits while one is held.
class Peer::Turn {
 public:
  // The caller is counted before it waits, so the loop cannot begin another round ahead of it.
  // Turns do not exclude each other: with two held, serving resumes when the count is back from 2
  // to 0.
  explicit Turn(Peer& p) : p_(p) {
    std::unique_lock l(p_.io_mu_);
    ++p_.callers_;
    p_.io_cv_.wait(l, [this] { return !p_.serving_; });
  }
  ~Turn() {
    {
      std::lock_guard l(p_.io_mu_);
      --p_.callers_;
    }
    p_.io_cv_.notify_all();
  }

 private:
  Peer& p_;
};

Peer::~Peer() {
  // Serve uses c_ until it returns, so the thread must be joined before the connection is closed.
  server_.request_stop();
  if (server_.joinable()) server_.join();
  dbus_connection_close(c_);
  dbus_connection_unref(c_);
}

base::Status Peer::Own(const std::string& name) {
  Turn turn(*this);
  DBusError e;
  dbus_error_init(&e);
  // A name owned by another connection fails at once instead of queueing for it. Asking again for
  // a name this peer already holds is an error too, as the reply is then a different code.
  int r = dbus_bus_request_name(c_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
  std::string why = ErrText(e);
  dbus_error_free(&e);
  if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return base::Unavailable(fmt::format("cannot own {}: {}", name, why));
  return base::OkStatus();
}

base::Status Peer::Release(const std::string& name) {
  Turn turn(*this);
  DBusError e;
  dbus_error_init(&e);
  int r = dbus_bus_release_name(c_, name.c_str(), &e);
  dbus_error_free(&e);
  if (r != DBUS_RELEASE_NAME_REPLY_RELEASED) return base::Unavailable("cannot release " + name);
  return base::OkStatus();
}

base::Status Peer::Emit(const std::string& path, const std::string& iface, const std::string& member,
                        const std::vector<std::string>& args) {
  Turn turn(*this);
  DBusMessage* m = dbus_message_new_signal(path.c_str(), iface.c_str(), member.c_str());
  if (!m) return base::ResourceExhausted("no signal message");
  for (const auto& a : args) {
    const char* s = a.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
  }
  // Sending merely queues the message; the flush writes it out.
  bool ok = dbus_connection_send(c_, m, nullptr);
  dbus_connection_flush(c_);
  dbus_message_unref(m);
  if (!ok) return base::Unavailable("cannot send the signal");
  // A round trip to the daemon after it: once answered, the daemon has
  // routed the signal, so signals of several peers arrive in emit order.
  DBusMessage* ping = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId");
  DBusError e;
  dbus_error_init(&e);
  // Method calls that arrive during this wait stay queued on the connection until the serving loop
  // dispatches them.
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c_, ping, 30000, &e);
  dbus_message_unref(ping);
  std::string why = ErrText(e);
  dbus_error_free(&e);
  if (!reply) return base::Unavailable("the bus did not answer after the signal: " + why);
  dbus_message_unref(reply);
  return base::OkStatus();
}

std::vector<std::string> Peer::Calls() {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

// Dispatching lets the replies of Own and Release reach their callers.
void Peer::Serve(std::stop_token stop) {
  // Captures nothing, so it converts to the C callback type; the Peer comes in as user data, and
  // removal must name the same pair.
  auto filter = [](DBusConnection* c, DBusMessage* m, void* self) -> DBusHandlerResult {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    auto* p = static_cast<Peer*>(self);
    {
      std::lock_guard<std::mutex> l(p->mu_);
      // The interface is optional in a call: "get" sent without one is recorded as ".get".
      p->calls_.push_back(fmt::format("{}.{}", dbus_message_get_interface(m) ? dbus_message_get_interface(m) : "",
                                      dbus_message_get_member(m) ? dbus_message_get_member(m) : ""));
    }
    DBusMessage* reply = dbus_message_new_method_return(m);
    const char* answer = "public";
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &answer, DBUS_TYPE_INVALID);
    dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
    // Stops libdbus from answering the call itself with an unknown-method error.
    return DBUS_HANDLER_RESULT_HANDLED;
  };
  dbus_connection_add_filter(c_, filter, this, nullptr);
  while (true) {
    {
      std::unique_lock l(io_mu_);
      // The wait can also return true when a stop was requested while no caller was waiting, hence
      // the second test.
      if (!io_cv_.wait(l, stop, [this] { return callers_ == 0; }) || stop.stop_requested()) break;
      serving_ = true;
    }
    // Runs without io_mu_ so that a caller can register meanwhile; with no traffic it returns
    // after 100 ms. False means the connection is gone.
    bool open = dbus_connection_read_write_dispatch(c_, 100);
    {
      std::lock_guard l(io_mu_);
      // Cleared before the loop can end, or a later Turn would wait forever.
      serving_ = false;
    }
    io_cv_.notify_all();
    if (!open) break;
  }
  dbus_connection_remove_filter(c_, filter, this);
}

}  // namespace unicorv::pkg::util::dbus::testing
