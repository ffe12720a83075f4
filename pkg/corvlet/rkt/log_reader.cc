// Container logs: the API service's journal lines in the agent's form.
#include <fmt/format.h>

#include <ctime>

#include "base/log.h"
#include "base/strings/text.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/rkt/log_reader.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using base::strings::Quote;
constexpr char kMarker[] = "MESSAGE=";

// "2017-09-01 10:20:30[.frac] +0000 UTC": the time and its zone offset.
bool ParseJournalTime(const std::string& s, int64_t* unix, int* offset_min) {
  int Y, M, D, h, m, sec, n = 0;
  // The trailing %n stores the offset just past the seconds and does not count towards the result,
  // so a full match returns 6. For "2017-09-01 10:20:30 +0530 IST" n is 19, and the checks below
  // go on from there.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6) return false;
  size_t p = static_cast<size_t>(n);
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t q = p;
    while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
    // A dot needs at least one digit after it. The fraction is checked for form only: its value is
    // dropped, so times come out in whole seconds.
    if (q == p) return false;
    p = q;
  }
  // A space, a sign and four digits take six characters. The length is tested first, which keeps
  // the indexing here and in the digit loop inside the string.
  if (p + 6 > s.size() || s[p] != ' ' || (s[p + 1] != '+' && s[p + 1] != '-')) return false;
  for (size_t i = p + 2; i < p + 6; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  // The offset is kept in minutes: "+0530" gives 5 * 60 + 30 = 330, and "-0530" gives -330.
  int off = std::stoi(s.substr(p + 2, 2)) * 60 + std::stoi(s.substr(p + 4, 2));
  if (s[p + 1] == '-') off = -off;
  p += 6;
  if (p >= s.size() || s[p] != ' ' || p + 1 >= s.size()) return false;  // the zone's abbreviation
  for (size_t i = p + 1; i < s.size(); ++i) {
    if (!std::isalpha(static_cast<unsigned char>(s[i])) && s[i] != '+' && s[i] != '-' &&
        !std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  // Second 60 is let through for a leap second; timegm carries it into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  *unix = static_cast<int64_t>(timegm(&tm)) - off * 60;
  *offset_min = off;
  return true;
}

// Shifting the time by the offset and formatting it with gmtime_r yields the zone's wall clock
// without consulting the process's own time zone. With an offset of 330, the instant 04:50:30 UTC
// prints as "10:20:30+05:30"; an offset of 0 prints "Z".
std::string RFC3339(int64_t unix, int offset_min) {
  time_t local = static_cast<time_t>(unix + offset_min * 60);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  if (offset_min == 0) return std::string(buf) + "Z";
  int a = offset_min < 0 ? -offset_min : offset_min;
  return fmt::format("{}{}{:02d}:{:02d}", buf, offset_min < 0 ? '-' : '+', a / 60, a % 60);
}

}  // namespace

void ProcessLines(const std::vector<std::string>& lines, const v1::PodLogOptions& options,
                  machinery::util::framer::Writer& out, bool* write_failed) {
  for (const auto& line : lines) {
    // The first marker splits the line, so a later "MESSAGE=" belongs to the message. Only the
    // timestamp before it is trimmed; the message keeps its spaces.
    size_t at = line.find(kMarker);
    if (at == std::string::npos) {
      base::LogWarning("rkt: Invalid log line {}, missing {}", Quote(line), Quote(kMarker));
      continue;
    }
    std::string ts(base::strings::TrimSpace(std::string_view(line).substr(0, at)));
    std::string msg = line.substr(at + std::strlen(kMarker));
    int64_t unix = 0;
    int off = 0;
    if (!ParseJournalTime(ts, &unix, &off)) {
      base::LogWarning("rkt: Failed to parse the timestamp {}: not of the form \"2006-01-02 15:04:05 -0700 MST\"",
                       Quote(ts));
      continue;
    }
    std::string o = options.Timestamps ? fmt::format("{} {}\n", RFC3339(unix, off), msg) : msg + "\n";
    auto w = out.Write(o);
    if (!w.status.ok()) {
      base::LogWarning("rkt: Cannot write log line {} to output: {}", Quote(o), w.status.message());
      // The flag is set and never cleared here. The remaining lines of the batch are still tried,
      // and the caller looks at the flag once the batch is done.
      if (write_failed) *write_failed = true;
    }
  }
}

base::Status LogReader::GetContainerLogs(const v1::Pod& pod, const container::ContainerID& id,
                                       const v1::PodLogOptions& options, machinery::util::framer::Writer& stdout_w,
                                       machinery::util::framer::Writer&) {
  UNICORV_ASSIGN_OR_RETURN(auto cid, ParseContainerID(id));
  v1alpha::GetLogsRequest req;
  req.set_pod_id(cid.uuid);
  req.set_app_name(cid.appName);
  if (options.TailLines) req.set_lines(static_cast<int32_t>(static_cast<uint32_t>(*options.TailLines)));
  req.set_follow(options.Follow);
  // Zero stands when neither option is given. SinceTime is applied last, so it wins over
  // SinceSeconds when both are set.
  int64_t since = 0;
  if (options.SinceSeconds) {
    since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() -
            *options.SinceSeconds;
  }
  if (options.SinceTime) {
    since = options.SinceTime->UnixSeconds();
  }
  req.set_since_time(since);
  // A following stream ends at its limit, when the reader is gone (a write
  // fails) or when the runtime goes; a plain read within the request time.
  auto limit = options.Follow ? std::chrono::duration_cast<std::chrono::milliseconds>(core_.o.log_follow_limit)
                              : core_.request_timeout;
  bool write_failed = false;
  bool opened = false;
  // The deadline is an absolute point on the steady clock, so changes to the wall clock do not
  // move it. The callback returns false after a failed write to ask for the stream's end.
  auto st = core_.apisvc->GetLogs(req, std::chrono::steady_clock::now() + limit, core_.stop.get_token(),
                             [&](const v1alpha::GetLogsResponse& r) {
                               // One response, even one without lines, marks the stream as open;
                               // this decides below whether a failure is logged as one of creating
                               // the stream or of receiving from it.
                               opened = true;
                               std::vector<std::string> lines(r.lines().begin(), r.lines().end());
                               ProcessLines(lines, options, stdout_w, &write_failed);
                               return !write_failed;
                             });
  if (!st.ok()) {
    std::string pod_text = util::format::Pod(pod);
    if (!opened) {
      base::LogError("rkt: Failed to create log stream for pod {}: {}", Quote(pod_text), st.message());
    } else {
      base::LogError("rkt: Failed to receive log for pod {}: {}", Quote(pod_text), st.message());
    }
    return st;
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::rkt
