/*
 * Turns an audit event into a single line of text. EventString starts each optional field at a
 * placeholder, overwrites it when the event has a value, then quotes the texts and formats them in
 * a fixed order. It relies on FormatRFC3339Nano for the time and AuditStringSlice for group lists,
 * so a group name is quoted once in its list and the list is quoted again as a field.
 */
#include "server/audit/format.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::server::audit {

using base::strings::Quote;

std::string FormatRFC3339Nano(const machinery::apis::meta::v1::Time& t) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm tm {};
  const bool utc = t.zone() == machinery::apis::meta::v1::Zone::kUTC;
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.Nanos() != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 5000 ns
    // becomes "000005000", then ".000005".
    std::string frac = fmt::format("{:09d}", t.Nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const long off = utc ? 0 : tm.tm_gmtoff;
  // A local zone with offset zero also ends in "Z".
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so that both divisions work on a positive number: -12600 gives
    // "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

std::string AuditStringSlice(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += Quote(list[i]);
  }
  return out;
}

std::string EventString(const apis::audit::Event& e) {
  std::string user = "<none>", groups = "<none>";
  if (!e.User.Username.empty()) {
    user = e.User.Username;
    if (!e.User.Groups.empty()) groups = AuditStringSlice(e.User.Groups);
  }
  std::string as = "<self>", asgroups = "<lookup>";
  if (e.ImpersonatedUser) {
    as = e.ImpersonatedUser->Username;
    if (!e.ImpersonatedUser->Groups.empty()) asgroups = AuditStringSlice(e.ImpersonatedUser->Groups);
  }
  std::string ns = "<none>";
  if (e.ObjectRef && !e.ObjectRef->Namespace.empty()) ns = e.ObjectRef->Namespace;
  std::string response = "<deferred>";
  if (e.ResponseStatus) response = std::to_string(e.ResponseStatus->Code);
  const std::string ip = e.SourceIPs.empty() ? "<unknown>" : e.SourceIPs.front();
  return fmt::format(
      "{} AUDIT: id={} stage={} ip={} method={} user={} groups={} as={} asgroups={} namespace={} uri={} response=\"{}\"",
      FormatRFC3339Nano(e.Timestamp), Quote(e.AuditID), Quote(e.Stage), Quote(ip), Quote(e.Verb), Quote(user),
      Quote(groups), Quote(as), Quote(asgroups), Quote(ns), Quote(e.RequestURI), response);
}

}  // namespace unicorv::server::audit
