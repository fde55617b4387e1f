#include "motion/FlowDirections.h"

#include <exception>
#include <system_error>
#include <thread>

namespace velmora {

bool RunFlowDirections(const std::function<void()>& forward, const std::function<void()>& backward,
                       const std::function<bool()>& stopAfterForward) {
    std::exception_ptr backwardFailure;
    std::jthread backwardRun;  // joined on every way out, an exception of `forward` included
    try {
        backwardRun = std::jthread([&] {
            try {
                backward();
            } catch (...) {
                backwardFailure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        // No thread to spare: `backward` follows `forward` below.
    }
    forward();
    const bool stop = stopAfterForward();
    if (backwardRun.joinable()) {
        backwardRun.join();
    } else if (!stop) {
        backward();
    }
    if (stop) return false;
    if (backwardFailure) std::rethrow_exception(backwardFailure);
    return true;
}

}  // namespace velmora
