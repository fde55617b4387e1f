#pragma once

// Where the face is on the 512 working grid, for the UHD path and the plain paste-back: the
// anatomical face support of the landmarks (and its cache), the preview paste support eased toward
// 1 by the source-preservation strength, and the standard edit support of what the edit changed.
// All maps are 512 x 512 CV_32FC1 in [0, 1].

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// The anatomical supports of the most recent crops and landmark sets, shared read-only. Lookups may
// run on several threads at once; the support is built outside the lock, and a thread that built a
// support another thread stored meanwhile adopts the stored one, so every caller of one key gets
// the same matrix. A handed-out support stays valid after eviction or Clear.
class UhdAnatomicalSupportCache {
public:
    static constexpr size_t kCapacity = 4;

    struct Entry {
        // Bit patterns of the crop's image-to-crop matrix, then of x and y of every landmark.
        std::vector<uint64_t> key;
        std::shared_ptr<const cv::Mat> support;
    };

    // The support of the crop and landmarks (`support` is reset first). A failed build is returned
    // unchanged and not cached.
    Status Lookup(const CropTransform& crop, std::span<const Point2d> landmarks,
                  std::shared_ptr<const cv::Mat>& support);

    // Drops every entry; called when the owner's caches are purged.
    void Clear();

private:
    std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
};

// The anatomical support blended toward 1 by 1 - e, e = (1 - coverage) x strength, both clamped to
// [0, 1]. Empty output when strength <= 0 (paste everywhere); at e >= 1 the output shares the
// support's pixels, which callers must only read.
Status UhdPreviewPasteSupport(const cv::Mat& anatomicalSupport, double headPoseCoverage, double strength,
                              cv::Mat& output);

// 64-bit FNV-1a of the crop's image-to-crop matrix, the landmarks and both strengths; never 0, so
// that 0 can stand for "no support".
uint64_t UhdPreviewPasteSupportIdentity(const CropTransform& crop, std::span<const Point2d> landmarks,
                                        double headPoseCoverage, double strength);

// Where the edited generation differs from the neutral one or moves against it, weighted by the
// anatomical support (outside it by the head-pose coverage), grown and softened. Empty output when
// nothing differs. `editForward`, when it is a 512 x 512 CV_32FC2 flow from the edited generation to
// the neutral one that the caller measured already, stands for the motion measured here.
Status UhdStandardEditSupport(const cv::Mat& neutral, const cv::Mat& edited, const cv::Mat& anatomicalSupport,
                              double headPoseCoverage, cv::Mat& output, const CancelCallback& cancel,
                              const cv::Mat* editForward = nullptr);

}  // namespace velmora
