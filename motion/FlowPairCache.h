#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "motion/DenseFlowExecution.h"

namespace velmora {

// Names one measured flow pair between two frames' crops. Keys are compared field by field in
// declaration order: strings byte-wise, the crop numerically, then the integers.
struct DenseFlowPairKey {
    std::string firstIdentity;     // the byte-wise smaller of the two frame identities
    std::string secondIdentity;    // the other frame's identity
    std::array<double, 9> crop{};  // row-major image-to-crop matrix of the crop both flows live in
    int32_t cropSize = 0;          // side of that crop in pixels
    int32_t variant = 0;           // the caller's 0/1 variant flag
    int32_t revision = 1;
    DenseFlowBackend backend = DenseFlowBackend::Cpu;  // backend option the flows were measured under
    int32_t gpuDevice = 0;                             // GPU device option the flows were measured under

    friend bool operator==(const DenseFlowPairKey& a, const DenseFlowPairKey& b);
    friend bool operator<(const DenseFlowPairKey& a, const DenseFlowPairKey& b);
};

// A looked-up pair. The forward flow leads from the crop of the key's first frame to that of its
// second frame. The matrices share the cache's pixel buffers: treat them as read-only.
struct DenseFlowPairValue {
    cv::Mat forward;
    cv::Mat backward;
};

// Finished flow pairs kept under a byte budget, least recently used evicted first. A published
// pair is never replaced. All operations are serialised on one mutex.
class DenseFlowPairCache {
public:
    explicit DenseFlowPairCache(uint64_t budgetBytes);
    ~DenseFlowPairCache();
    DenseFlowPairCache(const DenseFlowPairCache&) = delete;
    DenseFlowPairCache& operator=(const DenseFlowPairCache&) = delete;

    // True with both matrices set when the key is present; the entry becomes the most recently used.
    bool Lookup(const DenseFlowPairKey& key, DenseFlowPairValue& value);
    // Stores private copies of the two flows. False when a flow or an identity is empty, the crop is
    // not finite, the pair alone exceeds the budget or the key is already present.
    bool Publish(const DenseFlowPairKey& key, const cv::Mat& forward, const cv::Mat& backward);
    void Clear();
    uint64_t Bytes() const;  // data bytes of every stored pair
    size_t Count() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The process-wide cache (96 MiB), created on first use and destroyed at process exit.
DenseFlowPairCache& ProcessDenseFlowPairCache();

}  // namespace velmora
