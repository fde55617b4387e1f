#pragma once

// The runtime's diagnostic lines go to the process-wide diagnostic log through here, so that tests
// can watch what the runtime writes without reading the log file.

#include <functional>
#include <string_view>

namespace velmora::inference {

// Hands one line (without line end) to the diagnostic log, and to the test observer when one is
// installed. Never throws.
void WriteRuntimeDiagnosticLine(std::string_view line) noexcept;

// Test seam: every later runtime line is also passed to observer (empty removes it). The observer
// runs on the writing thread and must be thread-safe.
void SetRuntimeDiagnosticObserverForTesting(std::function<void(std::string_view)> observer);

}  // namespace velmora::inference
