// The transport's metrics (namespace "hoard", subsystem "network"), labelled
// with member IDs in hexadecimal; registered in the process registry on
// first use.
#pragma once

#include <memory>
#include <string>

#include "base/metrics/metrics.h"

namespace unicorv::hoard::rafthttp {

struct NetworkMetrics {
  std::shared_ptr<base::metrics::CounterVec> sent_bytes;        // "To"
  std::shared_ptr<base::metrics::CounterVec> received_bytes;    // "From"
  std::shared_ptr<base::metrics::CounterVec> sent_failures;     // "To"
  std::shared_ptr<base::metrics::CounterVec> received_failures; // "From"
  std::shared_ptr<base::metrics::HistogramVec> round_trip_time; // "To", seconds
};

NetworkMetrics& Metrics();

inline void AddSentBytes(const std::string& to, double n) { Metrics().sent_bytes->With({to})->Add(n); }
inline void AddReceivedBytes(const std::string& from, double n) { Metrics().received_bytes->With({from})->Add(n); }
inline void IncSentFailures(const std::string& to) { Metrics().sent_failures->With({to})->Inc(); }
inline void IncReceivedFailures(const std::string& from) { Metrics().received_failures->With({from})->Inc(); }

}  // namespace unicorv::hoard::rafthttp
