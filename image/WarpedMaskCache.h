#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/Status.h"

namespace velmora {

// Placement of a warped mask; the matrix is compared as raw bytes (+0.0 and -0.0 differ).
struct WarpedMaskCacheKey {
    std::array<double, 9> matrix{};
    int32_t size = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t tag = 0;
};

bool operator==(const WarpedMaskCacheKey& a, const WarpedMaskCacheKey& b) noexcept;

struct WarpedMaskSnapshot {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> values;  // width x height, row-major

    bool valid() const noexcept {
        return width > 0 && height > 0 && values.size() == static_cast<size_t>(width) * static_cast<size_t>(height);
    }
};

struct WarpedMaskCacheStatistics {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t maximumBytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t oversized = 0;
};

// Fills the key for a mask of `size` crop pixels placed by a crop-to-image matrix into a ROI.
Status MakeWarpedMaskCacheKey(const std::array<double, 9>& matrix, int size, int x, int y, int width, int height,
                              WarpedMaskCacheKey& key);

// Recently warped masks under a byte budget, handed out as shared immutable snapshots.
class WarpedMaskCache {
public:
    using Factory = std::function<Status(WarpedMaskSnapshot&)>;

    explicit WarpedMaskCache(uint64_t maximumBytes);
    ~WarpedMaskCache();
    WarpedMaskCache(const WarpedMaskCache&) = delete;
    WarpedMaskCache& operator=(const WarpedMaskCache&) = delete;

    // Returns the cached mask for key, or builds it with factory (outside the lock) and caches it.
    Status LookupOrCreate(const WarpedMaskCacheKey& key, const Factory& factory,
                          std::shared_ptr<const WarpedMaskSnapshot>& out, bool* hit = nullptr);
    void SetMaximumBytes(uint64_t bytes);
    // Drops every entry; the counters and the budget stay.
    void Clear();
    WarpedMaskCacheStatistics Statistics() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
