// The part of the coordination service's client protocol the master
// detector needs: a session over TCP (length-prefixed frames, big-endian
// fields), the children of a node and a node's data, and closing the
// session. No watches: the detector asks again every interval.
//
// Thread safety: one connection per caller; not shared between threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::cloudprovider::mesos::zk {

// A node that does not exist.
inline constexpr base::ErrorKind kErrNoNode{base::Code::kNotFound, "zk: node does not exist"};

class Conn {
 public:
  // Opens a session at "host:port"; every read and write waits `timeout`
  // at most.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, std::chrono::milliseconds timeout);
  ~Conn();

  base::Result<std::vector<std::string>> Children(const std::string& path);
  base::Result<std::string> Data(const std::string& path);
  // Ends the session (the server drops its ephemeral state at once).
  void Close();

 private:
  Conn();
  base::Result<std::string> Call(int32_t type, const std::string& body);
  base::Status WriteFrame(const std::string& payload);
  base::Result<std::string> ReadFrame();
  base::Status ReadFull(char* buf, size_t n);

  base::http::Client client_;
  std::unique_ptr<base::http::HijackedConn> conn_;
  int32_t xid_ = 0;
  bool closed_ = false;
};

// Jute encoding of the frames' fields (for the fake server of tests too).
void PutInt(std::string* out, int32_t v);
void PutLong(std::string* out, int64_t v);
void PutBuffer(std::string* out, std::string_view data);  // also strings
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  base::Result<int32_t> Int();
  base::Result<int64_t> Long();
  base::Result<std::string> Buffer();  // -1 length: empty
  base::Result<bool> Bool();
  size_t left() const { return data_.size(); }

 private:
  std::string_view data_;
};

inline constexpr int32_t kOpGetData = 4;
inline constexpr int32_t kOpGetChildren = 8;
inline constexpr int32_t kOpCloseSession = -11;
inline constexpr int32_t kErrCodeNoNode = -101;

}  // namespace unicorv::pkg::cloudprovider::mesos::zk
