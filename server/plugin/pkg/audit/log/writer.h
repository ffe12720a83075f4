// Where the log backend writes: standard output or a file that rotates by
// size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "server/audit/writer.h"

namespace unicorv::server::plugin::pkg::audit::log {

using Writer = ::unicorv::server::audit::Writer;

std::shared_ptr<Writer> StdoutWriter();

struct RotatingFileOptions {
  std::string path;
  // A write that would take the file past this many bytes first moves it
  // aside; 0: never rotate.
  int64_t max_size_bytes = 100LL << 20;
  // Moved-aside files kept (the newest); 0: no limit by count.
  int max_backups = 0;
  // Moved-aside files older than this are removed; 0: no limit by age.
  int max_age_days = 0;
  base::clock::Clock* clock = nullptr;  // names and ages of backups; null: real
};

// The file is opened (created with mode 0600, appended to) on the first
// write. A full file is renamed to "<name>-<UTC time>.<ext>" beside it
// ("audit-2017-07-14T02-40-00.000.log") and a new one started.
class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions opts);
  ~RotatingFile() override;
  base::Status Write(std::string_view data) override;

 private:
  base::Status OpenLocked() REQUIRES(mu_);
  base::Status RotateLocked() REQUIRES(mu_);
  void PruneLocked() REQUIRES(mu_);

  const RotatingFileOptions opts_;
  base::clock::Clock* const clock_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::server::plugin::pkg::audit::log
