#include "render/RendererCaches.h"

#include <algorithm>
#include <limits>

namespace velmora {

uint64_t TemporalProcessingStatus::Begin(uint64_t cacheEpoch, uint64_t editGeneration, double time,
                                         const double (&rect)[4],
                                         std::chrono::steady_clock::time_point started) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        if (!enabled || nextId == std::numeric_limits<uint64_t>::max()) return 0;
        Work item;
        item.id = nextId + 1;
        item.cacheEpoch = cacheEpoch;
        item.editGeneration = editGeneration;
        item.time = time;
        std::copy(std::begin(rect), std::end(rect), std::begin(item.rect));
        item.started = started;
        work.push_back(item);
        nextId = item.id;
        lastId = item.id;
        return item.id;
    } catch (...) {
        return 0;
    }
}

void TemporalProcessingStatus::End(uint64_t id) noexcept {
    if (id == 0) return;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        work.erase(std::remove_if(work.begin(), work.end(), [id](const Work& item) { return item.id == id; }),
                   work.end());
    } catch (...) {
        // a lock failure leaves the item; the next edit session clears the list
    }
}

void MaskPreviewCache::Clear() {
    std::shared_ptr<const Face> face;
    std::shared_ptr<const Frame> frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++epoch_;
        face.swap(face_);
        frame.swap(frame_);
        settledGeneration_ = 0;
        bytes_ = 0;
    }
    // the previews are released outside the lock
}

bool MaskPreviewCache::Store(uint64_t epoch, uint64_t generation, std::shared_ptr<const Face> face,
                             std::shared_ptr<const Frame> frame) {
    const uint64_t faceBytes = face ? face->Bytes() : 0;
    const uint64_t frameBytes = frame ? frame->pixels.capacity() * sizeof(float) : 0;
    if (faceBytes > budgetBytes_ || frameBytes > budgetBytes_ - faceBytes) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (epoch != epoch_ || generation < settledGeneration_) return false;
    face_ = std::move(face);
    frame_ = std::move(frame);
    settledGeneration_ = generation;
    bytes_ = faceBytes + frameBytes;
    return true;
}

uint64_t MaskPreviewCache::Epoch() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return epoch_;
}

uint64_t MaskPreviewCache::SettledGeneration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settledGeneration_;
}

uint64_t MaskPreviewCache::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::shared_ptr<const MaskPreviewCache::Face> MaskPreviewCache::StoredFace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return face_;
}

std::shared_ptr<const MaskPreviewCache::Frame> MaskPreviewCache::StoredFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}

}  // namespace velmora
