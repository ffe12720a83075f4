/*
 * Turns a method call into an XML envelope, posts it, and reduces the reply to the method's
 * response element or an error. Call reads the stored cookie under the lock, sends outside it, and
 * stores a cookie the reply sets, so a login made through one client carries over to its later
 * calls. A fault becomes a Status whose message starts with a fixed prefix and the fault's type.
 * FaultType cuts that type out again, so the message layout must stay the same in both.
 */
#include "pkg/cloudprovider/providers/vsphere/soap.h"

#include <fmt/format.h>

#include "base/http/deadline.h"

namespace unicorv::pkg::cloudprovider::vsphere {
namespace {

namespace bh = base::http::bh;

constexpr char kFaultPrefix[] = "vSphere fault ";

}  // namespace

std::string FaultType(const base::Status& s) {
  if (!base::Is(s, kSoapFault)) return "";
  std::string_view m = s.message();
  if (!m.starts_with(kFaultPrefix)) return "";
  m.remove_prefix(std::string_view(kFaultPrefix).size());
  // The type ends at the first colon: "vSphere fault NotAuthenticated: text" gives
  // "NotAuthenticated". Without a colon, find returns npos and the whole rest is taken.
  return std::string(m.substr(0, m.find(':')));
}

std::string MoRefXml(std::string_view name, const MoRef& ref) {
  return fmt::format(R"(<{} type="{}">{}</{}>)", name, XmlEscape(ref.type), XmlEscape(ref.value), name);
}

MoRef MoRefOf(const XmlElement& e) { return MoRef{e.Attr("type"), e.text}; }

SoapClient::SoapClient(std::shared_ptr<base::http::Client> http, std::string url, unsigned attempts,
                       std::chrono::nanoseconds timeout)
    : http_(std::move(http)), url_(std::move(url)), timeout_(timeout), countdown_(attempts) {}

SoapClient::SoapClient(std::shared_ptr<base::http::Client> http, std::string url, unsigned attempts,
                       std::chrono::nanoseconds timeout, std::string ns, std::string session_header)
    : http_(std::move(http)),
      url_(std::move(url)),
      timeout_(timeout),
      ns_(std::move(ns)),
      session_header_(std::move(session_header)),
      countdown_(attempts) {}

std::string SoapClient::SessionCookie() const {
  base::MutexLock l(mu_);
  // "name=abc" gives "abc". A cookie that is empty or has no '=' starts the substring at its own
  // size, which is valid and gives "".
  return cookie_.substr(cookie_.find('=') == std::string::npos ? cookie_.size() : cookie_.find('=') + 1);
}

base::Result<XmlElement> SoapClient::Call(std::string_view method, const MoRef& self, std::string_view params) {
  // The parameters are inserted as they are because they are already XML, so callers must escape
  // the values they put in them.
  const std::string body = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
      R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)"
      R"(<{} xmlns="{}">{}{}</{}></soapenv:Body></soapenv:Envelope>)",
      method, ns_, MoRefXml("_this", self), params, method);
  for (;;) {
    base::http::Request req{bh::verb::post, "/", 11};
    req.set(bh::field::content_type, "text/xml; charset=utf-8");
    req.set("SOAPAction", ns_);
    if (!session_header_.empty()) req.set("vcSessionCookie", session_header_);
    {
      base::MutexLock l(mu_);
      if (!cookie_.empty()) req.set(bh::field::cookie, cookie_);
    }
    req.body() = body;
    auto res = base::http::DoWithin(*http_, url_, std::move(req), timeout_);
    // fetch_sub returns the count before the subtraction: with 1 left the error is returned, with
    // 2 left there is one more try. The count is shared by the client's calls and never refilled,
    // so once it is spent a failed call gets a single try.
    if (!res.ok()) {
      // No answer: tried again while the client's countdown lasts.
      if (countdown_.fetch_sub(1) > 1) continue;
      return res.status();
    }
    if (auto c = res->find(bh::field::set_cookie); c != res->end()) {
      std::string v(c->value());
      base::MutexLock l(mu_);
      // Only the name=value pair is sent back to the server; attributes after the first ';' are
      // dropped.
      cookie_ = v.substr(0, v.find(';'));
    }
    auto doc = ParseXml(res->body());
    if (!doc.ok()) {
      return base::Unavailable(fmt::format("vSphere {}: HTTP {}, the answer is not XML", method, res->result_int()));
    }
    const XmlElement* soap_body = doc->Child("Body");
    if (!soap_body) return base::Unavailable(fmt::format("vSphere {}: the answer has no SOAP body", method));
    // Faults are looked for before the HTTP status because SOAP servers send them with status 500;
    // testing the status first would lose the type.
    if (const XmlElement* fault = soap_body->Child("Fault")) {
      std::string type;
      if (const XmlElement* detail = fault->Child("detail"); detail && !detail->children.empty()) {
        type = detail->children.front().Attr("type");
        if (type.empty()) type = detail->children.front().name;
        // Applies to the type attribute and to the element name used in its place, so
        // "NotAuthenticatedFault" and "NotAuthenticated" both end up as the latter.
        if (type.ends_with("Fault")) type.resize(type.size() - 5);
      }
      return base::Status(kSoapFault, fmt::format("{}{}: {}", kFaultPrefix, type, fault->Text("faultstring")));
    }
    if (res->result_int() < 200 || res->result_int() > 299) {
      return base::Unavailable(fmt::format("vSphere {}: HTTP {}", method, res->result_int()));
    }
    const XmlElement* answer = soap_body->Child(std::string(method) + "Response");
    if (!answer) return base::Unavailable(fmt::format("vSphere {}: no {}Response in the answer", method, method));
    return *answer;
  }
}

}  // namespace unicorv::pkg::cloudprovider::vsphere
