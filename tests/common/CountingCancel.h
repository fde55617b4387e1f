#pragma once

// A cancel callback that counts how often it is asked, for tests that stop work at each check.

#include "core/Cancellation.h"

namespace velmora::test_support {

// Counts the cancellation checks and asks to stop at check `stopAt` (never when 0).
struct CountingCancel {
    int calls = 0;
    int stopAt = 0;
    CancelCallback Callback() {
        return [this] { return ++calls == stopAt; };
    }
};

}  // namespace velmora::test_support
