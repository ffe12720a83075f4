// A SOAP client for vCenter's web-services endpoint ("<server>/sdk"): one
// POST per call with the method element in the envelope's body, the
// session cookie the server set, every exchange under a deadline. A fault
// answer is an error carrying the fault's type (NotAuthenticated, ...).
// A call that fails without an answer is tried again at once while the
// client's retry countdown lasts.
//
// Thread safety: calls may overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/mutex.h"
#include "pkg/cloudprovider/xml.h"

namespace unicorv::pkg::cloudprovider::vsphere {

// A managed object reference.
struct MoRef {
  std::string type, value;
  bool empty() const { return value.empty(); }
  bool operator==(const MoRef&) const = default;
};

inline constexpr base::ErrorKind kSoapFault{base::Code::kFailedPrecondition, "SOAP fault"};

// The fault type of an error of Call ("" when it is no fault).
std::string FaultType(const base::Status& s);

// `<name type="T">V</name>`.
std::string MoRefXml(std::string_view name, const MoRef& ref);
MoRef MoRefOf(const XmlElement& e);

class SoapClient {
 public:
  // `url`: the endpoint ("https://host:port/sdk"); `attempts`: tries of a
  // call that gets no answer, counted down over the client's life.
  SoapClient(std::shared_ptr<base::http::Client> http, std::string url, unsigned attempts,
             std::chrono::nanoseconds timeout);
  // A client of a service beside vCenter's own (the policy service): its
  // namespace, and the vCenter session passed along as a header.
  SoapClient(std::shared_ptr<base::http::Client> http, std::string url, unsigned attempts,
             std::chrono::nanoseconds timeout, std::string ns, std::string session_header);
  // The session cookie's value ("" before a login).
  std::string SessionCookie() const;

  // Calls `method` on `self` with the parameters' XML; the method's
  // response element, whose "returnval" children are the result.
  base::Result<XmlElement> Call(std::string_view method, const MoRef& self, std::string_view params = "");

 private:
  std::shared_ptr<base::http::Client> http_;
  std::string url_;
  std::chrono::nanoseconds timeout_;
  std::string ns_ = "urn:vim25";
  std::string session_header_;
  // Wide enough for every count the caller may give, and for the failures
  // that take it below zero.
  std::atomic<int64_t> countdown_;
  mutable base::Mutex mu_;
  std::string cookie_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::vsphere
