/*
 * Builds version-2 API errors from a numeric code and renders them as text, an HTTP status, JSON
 * or a project Status. NewError copies the message out of a fixed table, and the later conversions
 * work from the stored fields without looking it up again. The two status mappings are separate
 * switches with their own defaults, so a new code has to be considered in both.
 */
#include "hoard/error/error.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>

namespace unicorv::hoard::error {
namespace {

const std::map<int, std::string>& Messages() {
  // Allocated once and never deleted, so lookups still work while other statics are being
  // destroyed at exit.
  static const auto* m = new std::map<int, std::string>{
      {100, "Key not found"},
      {101, "Compare failed"},
      {102, "Not a file"},
      {103, "Reached the max number of peers in the cluster"},
      {104, "Not a directory"},
      {105, "Key already exists"},
      {106, "The prefix of given key is a keyword in hoard"},
      {107, "Root is read only"},
      {108, "Directory not empty"},
      {109, "Peer address has existed"},
      {110, "The request requires user authentication"},
      {200, "Value is Required in POST form"},
      {201, "PrevValue is Required in POST form"},
      {202, "The given TTL in POST form is not a number"},
      {203, "The given index in POST form is not a number"},
      {204, "Value or TTL is required in POST form"},
      {205, "The given timeout in POST form is not a number"},
      {206, "Name is required in POST form"},
      {207, "Index or value is required"},
      {208, "Index and value cannot both be specified"},
      {209, "Invalid field"},
      {210, "Invalid POST form"},
      {211, "Value provided on refresh"},
      {212, "A TTL must be provided on refresh"},
      {300, "Raft Internal Error"},
      {301, "During Leader Election"},
      {400, "watcher is cleared due to hoard recovery"},
      {401, "The event in requested index is outdated and cleared"},
      {402, "Standby Internal Error"},
      {403, "Invalid active size"},
      {404, "Standby remove delay"},
      {500, "Client Internal Error"},
  };
  return *m;
}

}  // namespace

const std::string& MessageOf(int code) {
  // Gives unknown codes something to refer to: 999 yields this empty string, and the table is not
  // changed by the lookup.
  static const std::string kEmpty;
  auto it = Messages().find(code);
  return it == Messages().end() ? kEmpty : it->second;
}

Error NewError(int code, std::string cause, uint64_t index) {
  return Error{code, MessageOf(code), std::move(cause), index};
}

// The brackets stay even when the cause is empty, as in "Root is read only ()".
std::string Error::Text() const { return Message + " (" + Cause + ")"; }

int Error::StatusCode() const {
  switch (ErrorCode) {
    case EcodeKeyNotFound: return 404;
    case EcodeNotFile:
    case EcodeDirNotEmpty: return 403;
    case EcodeTestFailed:
    case EcodeNodeExist: return 412;
    case EcodeUnauthorized: return 401;
    case EcodeRaftInternal:
    case EcodeLeaderElect: return 500;
    // Codes not listed land here, including some with close relatives above: 104 (not a directory)
    // gives 400, while 102 (not a file) gives 403.
    default: return 400;
  }
}

std::string Error::ToJsonString() const {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("errorCode");
  w.Int(ErrorCode);
  w.Key("message");
  // The writer escapes quotes and control characters, so causes holding user keys still give valid
  // JSON.
  w.String(Message);
  if (!Cause.empty()) {
    w.Key("cause");
    w.String(Cause);
  }
  w.Key("index");
  w.Uint64(Index);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Finer than StatusCode in places: 101 and 105 are both 412 over HTTP but differ here, and 401
// becomes kOutOfRange instead of sharing the default. Index is not carried over.
base::Status Error::ToStatus() const {
  base::Code code = base::Code::kInvalidArgument;
  switch (ErrorCode) {
    case EcodeKeyNotFound: code = base::Code::kNotFound; break;
    case EcodeNodeExist: code = base::Code::kAlreadyExists; break;
    case EcodeTestFailed:
    case EcodeNotFile:
    case EcodeNotDir:
    case EcodeDirNotEmpty:
    case EcodeRootROnly: code = base::Code::kFailedPrecondition; break;
    case EcodeEventIndexCleared: code = base::Code::kOutOfRange; break;
    case EcodeUnauthorized: code = base::Code::kUnauthenticated; break;
    case EcodeRaftInternal:
    case EcodeLeaderElect: code = base::Code::kUnavailable; break;
    default: break;
  }
  return base::Status(code, Text());
}

}  // namespace unicorv::hoard::error
