#pragma once

// Small containers the production renderer owns besides its caches with their own headers: the
// registry of in-flight temporal work the viewer overlay shows, and the one-entry cache of the mask
// preview overlay and its settled paste-back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Types.h"

namespace velmora {

namespace native {

// Pixel bounds of a host image; upper edges exclusive.
struct RenderRect {
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;

    bool operator==(const RenderRect& other) const = default;
};

}  // namespace native

// Temporal work in flight, so that the viewer can say when a frame waits for its neighbours. Only
// collected while the host edits the effect (`enabled`).
class TemporalProcessingStatus {
public:
    struct Work {
        uint64_t id = 0;
        uint64_t cacheEpoch = 0;
        uint64_t editGeneration = 0;
        double time = 0.0;
        double rect[4] = {0.0, 0.0, 0.0, 0.0};  // x1, y1, x2, y2 in canonical coordinates
        std::chrono::steady_clock::time_point started{};
    };

    // A new work item; 0 when collecting is off, the ids are exhausted or anything fails.
    uint64_t Begin(uint64_t cacheEpoch, uint64_t editGeneration, double time, const double (&rect)[4],
                   std::chrono::steady_clock::time_point started) noexcept;
    // Removes the work item; id 0 does nothing.
    void End(uint64_t id) noexcept;

    // Guards every member below.
    std::mutex mutex;
    bool enabled = false;
    uint64_t nextId = 0;
    uint64_t lastId = 0;
    std::vector<Work> work;  // oldest first
};

// The mask-preview overlay and the settled paste-back of the last mask preview. It holds one entry;
// an epoch that every clear advances tells stale keys from current ones.
class MaskPreviewCache {
public:
    static constexpr uint64_t kDefaultBudgetBytes = 201326592;  // 192 MiB

    // Captured output pixels of one region.
    struct Frame {
        PixelBounds bounds;
        int64_t rowBytes = 0;  // width x components x 4
        std::vector<float> pixels;
    };

    // The decoded face behind a preview, as far as the cache measures it.
    struct Face {
        std::vector<float> rgb;
        std::vector<Point2d> landmarks;
        uint64_t Bytes() const noexcept {
            return rgb.capacity() * sizeof(float) + landmarks.capacity() * sizeof(Point2d);
        }
    };

    explicit MaskPreviewCache(uint64_t budgetBytes = kDefaultBudgetBytes) : budgetBytes_(budgetBytes) {}
    MaskPreviewCache(const MaskPreviewCache&) = delete;
    MaskPreviewCache& operator=(const MaskPreviewCache&) = delete;

    // Advances the epoch, releases the stored face and frame and forgets the settled generation.
    void Clear();
    // Stores a preview made under `epoch`; false (nothing stored) when the epoch is stale, the
    // generation is older than the settled one, or face and frame together exceed the budget.
    bool Store(uint64_t epoch, uint64_t generation, std::shared_ptr<const Face> face,
               std::shared_ptr<const Frame> frame);

    uint64_t Epoch() const;
    uint64_t SettledGeneration() const;
    uint64_t Bytes() const;
    std::shared_ptr<const Face> StoredFace() const;
    std::shared_ptr<const Frame> StoredFrame() const;
    uint64_t BudgetBytes() const noexcept { return budgetBytes_; }

private:
    const uint64_t budgetBytes_;
    mutable std::mutex mutex_;
    uint64_t epoch_ = 1;
    uint64_t settledGeneration_ = 0;
    uint64_t bytes_ = 0;
    std::shared_ptr<const Face> face_;
    std::shared_ptr<const Frame> frame_;
};

}  // namespace velmora
