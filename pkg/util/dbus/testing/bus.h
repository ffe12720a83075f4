// Test-only: a message bus daemon of the test's own (a temporary directory
// holds its socket and configuration) and a peer on it that owns a name,
// answers every method call with one string and emits signals on demand.
//
// Thread safety: a PrivateBus is used by one thread; a Peer's calls may come
// from any thread, its answering runs on a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/testing/temp_dir.h"

struct DBusConnection;

namespace unicorv::pkg::util::dbus::testing {

class PrivateBus {
 public:
  static base::Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();  // ends the daemon
  const std::string& address() const { return address_; }

 private:
  PrivateBus() = default;
  base::testing::TempDir dir_{"unicorv-bus"};
  pid_t pid_ = -1;
  int out_ = -1;
  std::string address_;
};

class Peer {
 public:
  static base::Result<std::unique_ptr<Peer>> Connect(const std::string& address);
  ~Peer();
  // Takes the name (the bus then announces its new owner).
  base::Status Own(const std::string& name);
  base::Status Release(const std::string& name);
  // A signal with string arguments.
  base::Status Emit(const std::string& path, const std::string& iface, const std::string& member,
                    const std::vector<std::string>& args = {});
  // "interface.member" of every method call answered so far.
  std::vector<std::string> Calls();

 private:
  // The connection's reading and writing in turns: the library hands its
  // I/O path to whichever thread asks first, and the serving loop, asking
  // again at once, would keep it from a caller on a slow machine.
  class Turn;
  explicit Peer(DBusConnection* c);
  void Serve(std::stop_token stop);
  DBusConnection* c_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::mutex io_mu_;
  std::condition_variable_any io_cv_;
  int callers_ = 0;      // guarded by io_mu_
  bool serving_ = false;  // guarded by io_mu_
  std::jthread server_;
};

}  // namespace unicorv::pkg::util::dbus::testing
