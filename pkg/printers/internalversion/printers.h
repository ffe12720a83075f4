// The print handlers of the internal kinds and the function that registers
// them. Pods have row handlers (the table form clients receive); every other
// kind has a legacy text handler that writes one tab-separated line.
#pragma once

#include "base/clock/clock.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/api/types.h"
#include "pkg/printers/printer.h"

namespace unicorv::pkg::printers::internalversion {

void AddHandlers(HumanReadablePrinter& p);

// "<unknown>" for the zero time, else the short form of now minus t.
std::string TranslateTimestamp(const machinery::apis::meta::v1::Time& t,
                               const base::clock::PassiveClock& clock = base::clock::RealClock::Get());

std::pair<Rows, Error> PrintPod(const ::unicorv::pkg::api::Pod& pod, const PrintOptions& opts);
std::pair<Rows, Error> PrintPodList(const ::unicorv::pkg::api::PodList& list, const PrintOptions& opts);

}  // namespace unicorv::pkg::printers::internalversion
