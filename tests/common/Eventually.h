#pragma once

// Waiting in tests for something another thread does.

#include <chrono>
#include <functional>
#include <thread>

namespace velmora::test_support {

// Polls the condition until it holds (true) or until `limit` has passed (false). The limit only
// keeps a broken build from hanging the suite: no result may depend on how long anything takes, so
// use it as ASSERT_TRUE(Eventually(...)).
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace velmora::test_support
