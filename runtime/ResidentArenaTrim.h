#pragma once

// Sessions on an accelerated execution provider keep device memory arenas. When the host has
// issued no render for 10 seconds, one background worker shrinks the arenas of every loaded
// accelerated runtime that no render is using, and gives way as soon as a render arrives.

#include <chrono>
#include <cstdint>
#include <functional>

namespace velmora::native::runtime {

// Arms the trim for 10 seconds from now and starts the worker if needed. Ignored while the runtime
// is shut down. Called by the host render action as its last step. Never throws.
void ScheduleResidentArenaTrim() noexcept;

// Called by the renderer at the start of every render: makes a trim pass in progress stop.
void NoteRuntimeRenderArrival() noexcept;
uint64_t RuntimeRenderArrivalEpoch() noexcept;

// One trim pass over the registered runtimes (runs on the worker): returns how many runtimes had
// their arenas trimmed. Skips every runtime that a render holds or waits for and stops at the next
// render arrival.
uint64_t TrimResidentDeviceArenas();

// Test seams, without callers in the product.
// A manual clock replaces the steady clock of the scheduling and the worker from now on. While it
// is installed the worker waits without a timeout and moves only when the clock is advanced.
void InstallManualArenaTrimClockForTesting(std::chrono::steady_clock::time_point start);
// Moves the manual clock forward, wakes the worker and returns once the worker has acted on the
// new time (any trim pass that became due has finished) and waits again, or has exited.
void AdvanceArenaTrimClockForTesting(std::chrono::steady_clock::duration step);
// Back to the steady clock.
void RemoveManualArenaTrimClockForTesting();
// The worker runs pass instead of TrimResidentDeviceArenas; an empty function restores it.
void SetArenaTrimPassForTesting(std::function<uint64_t()> pass);
// Whether the worker thread exists.
bool ArenaTrimWorkerStartedForTesting();

}  // namespace velmora::native::runtime
