#pragma once

#include <functional>

namespace velmora {

// Runs the two directions of a flow pair at once: `backward` on a thread of its own and `forward` on
// the calling thread, then asks `stopAfterForward` on the calling thread once `forward` is done.
// Returns when both have finished (or `backward` was never started), false when the stop was asked
// for. Farneback keeps to one thread, so the pair takes about the time of one direction; each
// direction computes exactly what it would alone. Without a thread to spare the two run one after
// the other, and a stop after `forward` then skips `backward`. An exception of `forward` propagates
// once `backward` has finished; one of `backward` is rethrown here unless the stop was asked for.
bool RunFlowDirections(const std::function<void()>& forward, const std::function<void()>& backward,
                       const std::function<bool()>& stopAfterForward);

}  // namespace velmora
