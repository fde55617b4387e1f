/*
 * Holds neighbour frames under a bit mask of stages and mirrors each hold in counters the caller
 * owns, which must therefore outlive the ledger. Store adds a frame and its bytes, Done strips one
 * stage's bit and frees the pixels once the mask is 0, and Clear, which the destructor runs,
 * returns what is left. An entry outlives its pixels, so Holds still knows an offset after Done
 * has freed its frame.
 */
#include "render/caches/DetailFrameLedgerInternal.h"

#include <algorithm>

namespace velmora::native {

uint64_t DetailFrameLedger::Bytes(const cv::Mat& matrix) noexcept {
    if (matrix.dims == 0) return 0;
    return static_cast<uint64_t>(matrix.total()) * static_cast<uint64_t>(matrix.elemSize());
}

void DetailFrameLedger::Statistics::Add(uint64_t frameBytes) noexcept {
    bytes += frameBytes;
    frames += 1;
    // Peaks are taken after the totals rise: adding 100 and 50, releasing 100 and adding 20 leaves
    // 70 bytes with a peak of 150.
    peakBytes = std::max(peakBytes, bytes);
    peakFrames = std::max(peakFrames, frames);
}

void DetailFrameLedger::Statistics::Release(uint64_t frameBytes) noexcept {
    bytes = bytes > frameBytes ? bytes - frameBytes : 0;
    frames = std::max(0, frames - 1);
}

void DetailFrameLedger::Store(int32_t offset, cv::Mat frame, std::string reason, unsigned stages) {
    Entry entry;
    entry.frame.offset = offset;
    entry.frame.reason = std::move(reason);
    entry.stages = stages;
    if (stages != 0 && !frame.empty()) {
        // Counted before the move, which would leave nothing in frame to measure.
        statistics_.Add(Bytes(frame));
        entry.frame.frame = std::move(frame);
    }
    entries_.push_back(std::move(entry));
}

std::vector<const DetailFrameLedger::Frame*> DetailFrameLedger::FramesFor(unsigned stage) const {
    // The pointers lead into entries_, so a later Store or Clear can invalidate them.
    std::vector<const Frame*> frames;
    for (const Entry& entry : entries_) {
        if ((entry.stages & stage) != 0 && !entry.frame.frame.empty()) frames.push_back(&entry.frame);
    }
    return frames;
}

const DetailFrameLedger::Entry* DetailFrameLedger::Find(int32_t offset, unsigned stage) {
    for (const Entry& entry : entries_) {
        if (entry.frame.offset != offset) continue;
        if ((entry.stages & stage) != 0 && !entry.frame.frame.empty()) return &entry;
        statistics_.violations += 1;
        return nullptr;
    }
    return nullptr;
}

bool DetailFrameLedger::Holds(int32_t offset) const noexcept {
    for (const Entry& entry : entries_) {
        if (entry.frame.offset == offset) return true;
    }
    return false;
}

void DetailFrameLedger::Done(unsigned stage) {
    for (Entry& entry : entries_) {
        if ((entry.stages & stage) == 0) continue;
        entry.stages &= ~stage;
        if (entry.stages != 0 || entry.frame.frame.empty()) continue;
        statistics_.Release(Bytes(entry.frame.frame));
        statistics_.releasedEarly += 1;
        entry.frame.frame.release();
    }
}

void DetailFrameLedger::Clear() noexcept {
    for (const Entry& entry : entries_) {
        if (!entry.frame.frame.empty()) statistics_.Release(Bytes(entry.frame.frame));
    }
    entries_.clear();
}

}  // namespace velmora::native
