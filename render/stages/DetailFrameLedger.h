#pragma once

// The attempt's record of the neighbour frames it keeps whole for later stages: each frame carries
// the stages that still need it and is released when the last of them is done.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::native {

enum DetailStage : uint32_t {
    UhdTemporalDenoise = 1,
    DetailConsistencyNeighbors = 2,
    EnhancedDetailAnchors = 4,
    OnDemandDetailCrop = 8,
};

class DetailFrameLedger {
public:
    struct Frame {
        int32_t offset = 0;
        cv::Mat frame;
        std::string reason;
    };

    void Store(int32_t offset, cv::Mat frame, std::string reason, uint32_t stages) {
        entries_.push_back(Entry{Frame{offset, std::move(frame), std::move(reason)}, stages});
    }
    // Whether the ledger was given a frame for the offset, needed or not.
    bool Holds(int32_t offset) const {
        for (const Entry& entry : entries_) {
            if (entry.frame.offset == offset) return true;
        }
        return false;
    }
    // The first entry of the offset when it is still held for the stage; null otherwise (a stage
    // that expected it then counts a violation).
    const Frame* Find(int32_t offset, uint32_t stage) {
        for (const Entry& entry : entries_) {
            if (entry.frame.offset != offset) continue;
            if ((entry.stages & stage) != 0 && !entry.frame.frame.empty()) return &entry.frame;
            violations_ += 1;
            return nullptr;
        }
        return nullptr;
    }
    // The stage needs no frame any more; frames no stage needs are released.
    void Done(uint32_t stage) {
        for (Entry& entry : entries_) {
            entry.stages &= ~stage;
            if (entry.stages == 0) entry.frame.frame.release();
        }
    }
    uint32_t Violations() const noexcept { return violations_; }

private:
    struct Entry {
        Frame frame;
        uint32_t stages = 0;
    };
    std::vector<Entry> entries_;
    uint32_t violations_ = 0;
};

}  // namespace velmora::native
