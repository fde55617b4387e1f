#include "motion/FlowDirections.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct Outcome {
    bool returned = false;         // what RunFlowDirections answered
    std::string thrown;            // the message of what it threw, empty when nothing
    bool backwardDone = false;     // backward had finished when RunFlowDirections came back
    bool forwardOnCaller = false;  // forward ran on the calling thread
};

Outcome RunBoth(bool forwardThrows, bool backwardThrows, bool stop) {
    Outcome outcome;
    std::atomic<bool> backwardDone{false};
    const std::thread::id caller = std::this_thread::get_id();
    try {
        outcome.returned = RunFlowDirections(
            [&] {
                outcome.forwardOnCaller = std::this_thread::get_id() == caller;
                if (forwardThrows) throw std::runtime_error("forward failed");
            },
            [&] {
                backwardDone = true;
                if (backwardThrows) throw std::runtime_error("backward failed");
            },
            [&] { return stop; });
    } catch (const std::runtime_error& error) {
        outcome.thrown = error.what();
    }
    outcome.backwardDone = backwardDone;
    return outcome;
}

TEST(FlowDirections, BothDirectionsFinishBeforeItReturnsOrThrows) {
    struct Case {
        const char* name;
        bool forwardThrows, backwardThrows, stop;
        bool returned;
        const char* thrown;
    };
    const Case cases[] = {
        {"both run", false, false, false, true, ""},
        {"stop after forward", false, false, true, false, ""},
        {"backward fails", false, true, false, false, "backward failed"},
        // A stop wins over a failure of the direction it no longer wants.
        {"backward fails after a stop", false, true, true, false, ""},
        // The forward failure leaves only once the backward thread is joined.
        {"forward fails", true, false, false, false, "forward failed"},
        {"both fail", true, true, false, false, "forward failed"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunBoth(c.forwardThrows, c.backwardThrows, c.stop);
        EXPECT_EQ(outcome.returned, c.returned) << c.name;
        EXPECT_EQ(outcome.thrown, c.thrown) << c.name;
        EXPECT_TRUE(outcome.backwardDone) << c.name;
        EXPECT_TRUE(outcome.forwardOnCaller) << c.name;
    }
}

}  // namespace
}  // namespace velmora
