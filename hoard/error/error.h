// The numbered error vocabulary of the version-2 key API. Clients rely on the
// codes, their messages and the HTTP status each is answered with, so the
// table in error.cc is fixed.
//
// Thread safety: an Error is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/status.h"

namespace unicorv::hoard::error {

inline constexpr int EcodeKeyNotFound = 100;
inline constexpr int EcodeTestFailed = 101;
inline constexpr int EcodeNotFile = 102;
inline constexpr int EcodeNotDir = 104;
inline constexpr int EcodeNodeExist = 105;
inline constexpr int EcodeKeyIsPreserved = 106;
inline constexpr int EcodeRootROnly = 107;
inline constexpr int EcodeDirNotEmpty = 108;
inline constexpr int EcodeUnauthorized = 110;

inline constexpr int EcodeValueRequired = 200;
inline constexpr int EcodePrevValueRequired = 201;
inline constexpr int EcodeTTLNaN = 202;
inline constexpr int EcodeIndexNaN = 203;
inline constexpr int EcodeValueOrTTLRequired = 204;
inline constexpr int EcodeTimeoutNaN = 205;
inline constexpr int EcodeNameRequired = 206;
inline constexpr int EcodeIndexOrValueRequired = 207;
inline constexpr int EcodeIndexValueMutex = 208;
inline constexpr int EcodeInvalidField = 209;
inline constexpr int EcodeInvalidForm = 210;
inline constexpr int EcodeRefreshValue = 211;
inline constexpr int EcodeRefreshTTLRequired = 212;

inline constexpr int EcodeRaftInternal = 300;
inline constexpr int EcodeLeaderElect = 301;

inline constexpr int EcodeWatcherCleared = 400;
inline constexpr int EcodeEventIndexCleared = 401;
inline constexpr int EcodeStandbyInternal = 402;
inline constexpr int EcodeInvalidActiveSize = 403;
inline constexpr int EcodeInvalidRemoveDelay = 404;

inline constexpr int EcodeClientInternal = 500;

// The message of `code`; empty for a code outside the table.
const std::string& MessageOf(int code);

struct Error {
  int ErrorCode = 0;
  std::string Message;
  std::string Cause;  // usually the path concerned; left out of JSON when empty
  uint64_t Index = 0;  // the store index when the error was made

  // "message (cause)".
  std::string Text() const;
  // The HTTP status the code is answered with (400 unless the table says
  // otherwise).
  int StatusCode() const;
  // {"errorCode":..,"message":..,"cause":..,"index":..} without spaces.
  std::string ToJsonString() const;
  // Adds "X-Hoard-Index" beside any value present, sets the JSON content
  // type and status and writes the JSON text followed by a newline. A
  // template over the message type (base::http::Response), so this header's
  // many includers need not parse the message library.
  template <typename Response>
  void WriteTo(Response& res) const {
    res.insert("X-Hoard-Index", std::to_string(Index));
    res.set("Content-Type", "application/json");
    res.result(static_cast<unsigned>(StatusCode()));
    res.body() = ToJsonString() + "\n";
    res.prepare_payload();
  }
  // The error as a project Status, for callers outside the v2 API.
  base::Status ToStatus() const;

  bool operator==(const Error&) const = default;
};

// An error of `code` whose message comes from the table.
Error NewError(int code, std::string cause, uint64_t index);

// A value of T or an Error: what every v2 store operation returns.
template <typename T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : v_(std::move(value)) {}
  ErrorOr(Error err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace unicorv::hoard::error
