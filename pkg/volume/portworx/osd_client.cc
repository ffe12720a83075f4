/*
 * Sends volume operations to a REST service as JSON over HTTP. Each operation goes through Do,
 * which adds the headers, applies the call timeout and turns an answer outside the 2xx range into
 * an error. Attach, Detach, Mount and Unmount differ in the action object they hand to Set, which
 * wraps it and PUTs it to the volume's path. Create alone reads the answer's body, for an error or
 * the new ID; the other operations go by the status.
 */
#include "pkg/volume/portworx/osd_client.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/http/deadline.h"
#include "base/strings/url.h"

namespace unicorv::pkg::volume::portworx {

namespace {

namespace bh = base::http::bh;

// The result includes its surrounding quotes, so templates add none. A quote or backslash in s is
// escaped and cannot end the JSON string early.
std::string Quote(const std::string& s) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.String(s.c_str(), s.size());
  return sb.GetString();
}

// The URL's host: an IPv6 address in brackets; no address at all (the
// controller's volume host has no name) is this machine's service.
std::string Host(const std::string& address) {
  if (address.empty()) return "127.0.0.1";
  // For example, "fd00::1" becomes "[fd00::1]"; without brackets the colon before the port could
  // not be told from the address's own.
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// A volume's own path: the ID comes from a pod's or a volume's spec, and
// must name that volume only ("?", "/" or ".." in it stay part of the ID).
std::string VolumePath(const std::string& id) { return "/" + base::strings::PathSegmentEscape(id); }

}  // namespace

OsdClient::OsdClient(const std::string& address, int port, std::chrono::nanoseconds call_timeout)
    : base_(fmt::format("http://{}:{}/v1/osd-volumes", Host(address), port)), call_timeout_(call_timeout) {}

// The path is appended to base_: empty means the collection itself, and other paths bring their
// own leading slash.
base::Result<std::string> OsdClient::Do(bh::verb verb, const std::string& path, std::string body) {
  base::http::Request req{verb, "/", 11};
  req.set("Driver-Name", "pxd");
  if (!body.empty()) req.set(bh::field::content_type, "application/json");
  req.body() = std::move(body);
  auto res = base::http::DoWithin(http_, base_ + path, std::move(req), call_timeout_);
  if (!res.ok()) return res.status();
  // Integer division keeps the status class: 204 gives 2 and passes, 404 gives 4 and is an error.
  if (res->result_int() / 100 != 2) {
    std::string text = res->body();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return base::Unavailable(fmt::format("portworx: {} {}", res->result_int(), text));
  }
  return res->body();
}

base::Status OsdClient::Versions() { return Do(bh::verb::get, "/versions", "").status(); }

base::Result<std::string> OsdClient::Create(const std::string& name, const std::string& claim, const std::string& spec_json) {
  // Doubled braces are fmt's escape for single ones. spec_json goes in as it is, so it must
  // already be a complete JSON value, while the two names are quoted here.
  auto res = Do(bh::verb::post, "",
                fmt::format(R"({{"locator":{{"name":{},"volume_labels":{{"pvc":{}}}}},"source":{{}},"spec":{}}})",
                            Quote(name), Quote(claim), spec_json));
  if (!res.ok()) return res.status();
  rapidjson::Document doc;
  doc.Parse(res->c_str());
  // A failed parse leaves the document null, so this one test catches both malformed text and
  // valid JSON that is not an object.
  if (!doc.IsObject()) return base::DataLoss("portworx: create answer is not JSON");
  // An error of another shape than text is still one; the ID becomes the
  // persistent volume's, so an empty one is none.
  if (auto e = doc.FindMember("error"); e != doc.MemberEnd() && !e->value.IsNull()) {
    if (!e->value.IsString()) {
      rapidjson::StringBuffer sb;
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      e->value.Accept(w);
      return base::Unavailable(std::string("portworx: ") + sb.GetString());
    }
    // A null or empty error text counts as success, and control goes on to the ID.
    if (e->value.GetStringLength() > 0) return base::Unavailable(std::string("portworx: ") + e->value.GetString());
  }
  auto id = doc.FindMember("id");
  if (id == doc.MemberEnd() || !id->value.IsString() || id->value.GetStringLength() == 0) {
    return base::DataLoss("portworx: create answer has no id");
  }
  return std::string(id->value.GetString(), id->value.GetStringLength());
}

base::Status OsdClient::Delete(const std::string& id) { return Do(bh::verb::delete_, VolumePath(id), "").status(); }

// action_json must be a whole JSON object, as it is inserted unescaped. Attach, for one, sends
// {"action":{"attach":"on"}}.
base::Status OsdClient::Set(const std::string& id, const std::string& action_json) {
  return Do(bh::verb::put, VolumePath(id), fmt::format(R"({{"action":{}}})", action_json)).status();
}

base::Status OsdClient::Attach(const std::string& id) { return Set(id, R"({"attach":"on"})"); }
base::Status OsdClient::Detach(const std::string& id) { return Set(id, R"({"attach":"off"})"); }
base::Status OsdClient::Mount(const std::string& id, const std::string& path, bool read_only) {
  return Set(id, fmt::format(R"({{"mount":"on","mount_path":{},"read_only":{}}})", Quote(path), read_only ? "true" : "false"));
}
base::Status OsdClient::Unmount(const std::string& id, const std::string& path) {
  return Set(id, fmt::format(R"({{"mount":"off","mount_path":{}}})", Quote(path)));
}

}  // namespace unicorv::pkg::volume::portworx
