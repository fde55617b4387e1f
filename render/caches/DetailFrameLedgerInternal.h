#pragma once

// The full neighbour frames one render attempt keeps for its later stages. Each entry names the
// stages that still need its frame; the frame is released by the Done that clears its last stage,
// and the statistics always count exactly the frames held.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace velmora::native {

// The later stages that read a neighbour's full frame.
enum DetailStage : unsigned {
    UhdTemporalDenoise = 1,
    DetailConsistencyNeighbors = 2,
    EnhancedDetailAnchors = 4,
    OnDemandDetailCrop = 8,
};

class DetailFrameLedger {
public:
    // The full-frame counters of the attempt's memory report: every full frame the attempt holds
    // is added once and released once; releases never go below 0.
    struct Statistics {
        uint64_t bytes = 0;
        uint64_t peakBytes = 0;
        int32_t frames = 0;
        int32_t peakFrames = 0;
        int32_t releasedEarly = 0;
        int32_t violations = 0;

        void Add(uint64_t frameBytes) noexcept;
        void Release(uint64_t frameBytes) noexcept;
    };
    struct Frame {
        int32_t offset = 0;
        cv::Mat frame;
        std::string reason;
    };
    struct Entry {
        Frame frame;
        unsigned stages = 0;
    };

    explicit DetailFrameLedger(Statistics& statistics) noexcept : statistics_(statistics) {}
    DetailFrameLedger(const DetailFrameLedger&) = delete;
    DetailFrameLedger& operator=(const DetailFrameLedger&) = delete;
    // Gives back the frames it still holds.
    ~DetailFrameLedger() { Clear(); }

    // Appends an entry; its frame is held (and counted) only when some stage needs it.
    void Store(int32_t offset, cv::Mat frame, std::string reason, unsigned stages);
    // The held frames of the entries that carry the stage, in store order.
    std::vector<const Frame*> FramesFor(unsigned stage) const;
    // The first entry of the offset when it carries the stage and holds a frame. A first entry
    // without them counts a violation; an offset never stored counts nothing.
    const Entry* Find(int32_t offset, unsigned stage);
    // Whether any entry was stored for the offset, needed by a stage or not; counts nothing.
    bool Holds(int32_t offset) const noexcept;
    // The stage is over: it leaves every entry, and a frame no stage needs any more is released.
    void Done(unsigned stage);
    const std::vector<Entry>& Entries() const noexcept { return entries_; }
    // Forgets every entry and gives back the frames it held; the peaks and the counts of early
    // releases and violations stay.
    void Clear() noexcept;

    // Elements times element size, all channels; 0 for a matrix without dimensions.
    static uint64_t Bytes(const cv::Mat& matrix) noexcept;

private:
    Statistics& statistics_;
    std::vector<Entry> entries_;
};

}  // namespace velmora::native
