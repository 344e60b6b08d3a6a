// The watch: one client of the relay for good, which says on standard output (the journal, under
// systemd) when the feed stops, lags or comes back, one line at each change, and keeps systemd's
// status line at the last verdict.
#pragma once

#include <string>

#include "verdict.h"

namespace check {

// Runs until killed, judging the feed every so many seconds. At each change, runs on_change (if
// given) with the status and the verdict.
int Watch(int every_seconds, const Thresholds& limits, const std::string& on_change);

}  // namespace check
