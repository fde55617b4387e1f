#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

// What a transfer field carries detail for: the UHD detail reprojection reads absolute source
// positions (`sampleMap`), UHD source preservation reads displacements (`displacement`).
enum class UhdDetailTransferPurpose : int32_t {
    DetailReprojection = 0,
    SourcePreservation = 1,
};

// Where, for every pixel of the 512 x 512 working crop, photographed detail is taken from, how far
// that placement is trusted and which correction the neighbouring frames agreed on. All maps are
// 512 x 512 32-bit float; positions and offsets are in crop pixels.
struct UhdDetailTransferField {
    // DetailReprojection only (empty otherwise), CV_32FC2: absolute source-crop position per pixel.
    cv::Mat sampleMap;
    // CV_32FC1 in [0, 1.000001): trust in the transfer; 0 means nothing is transferred there.
    cv::Mat support;
    // CV_32FC1 in [0, 1000000): geometric inconsistency in crop pixels; 100 where nothing was measured.
    cv::Mat error;
    // Empty or CV_32FC2: the correction FinishUhdDetailTransfer applied; empty when nothing changed.
    cv::Mat adjustment;
    UhdDetailTransferPurpose purpose = UhdDetailTransferPurpose::DetailReprojection;
    // SourcePreservation only (empty otherwise), CV_32FC2: detail comes from (x, y) + offset + d.
    cv::Mat displacement;
    // Alignment of the neutral generation to the source crop, at most 4.25 pixels long.
    Point2d offset;

    UhdDetailTransferField() = default;
    UhdDetailTransferField(UhdDetailTransferField&&) noexcept = default;
    UhdDetailTransferField& operator=(UhdDetailTransferField&&) noexcept = default;
    // The field owns its matrices; a copy would share their pixels, so none is offered.
    UhdDetailTransferField(const UhdDetailTransferField&) = delete;
    UhdDetailTransferField& operator=(const UhdDetailTransferField&) = delete;
    ~UhdDetailTransferField() = default;

    // True when the field is complete, of a known purpose and every map is finite and in range.
    bool valid() const;
};

// Builds the field of one frame from its 512 x 512 RGB source crop and neutral generation, its
// 64 x 64 coarse detail support and the edit flow pair (output to neutral and back). With `aligned`
// false the field keeps no support anywhere. `field` is reset first and stays default on failure.
Status BuildUhdDetailTransferField(const cv::Mat& source, const cv::Mat& neutral, const cv::Mat& supportGrid,
                                   const cv::Mat& forward, const cv::Mat& backward, Point2d offset, bool aligned,
                                   UhdDetailTransferField& field, const CancelCallback& cancel,
                                   UhdDetailTransferPurpose purpose);

// Carries a neighbour's field into the current frame through the source-crop flows between the two
// frames (current to neighbour and back, with their confidence) and adds, per pixel, a weighted vote
// for a correction of the current field to the accumulators (CV_32FC2 correction sums, CV_32FC1
// weight sums). The accumulators may hold a partial sum after cancellation. Exceptions pass through.
Status AccumulateUhdDetailTransfer(const UhdDetailTransferField& current, const UhdDetailTransferField& neighbor,
                                   const cv::Mat& flowForward, const cv::Mat& flowBackward,
                                   const cv::Mat& flowConfidence, float weight, int nativeSize,
                                   cv::Mat& accumulatedCorrection, cv::Mat& accumulatedWeight,
                                   const CancelCallback& cancel);

// Applies the averaged votes to the field's target map (mode 1 Standard, 2 Strong), each pixel moved
// by at most 0.35 native pixels, and records the applied correction in `adjustment`.
// `meanAdjustment` receives the mean applied correction in native pixels over all crop pixels, and 0
// on failure; the field is changed only on success.
Status FinishUhdDetailTransfer(UhdDetailTransferField& field, const cv::Mat& accumulatedCorrection,
                               const cv::Mat& accumulatedWeight, int mode, int nativeSize, double& meanAdjustment);

}  // namespace velmora
