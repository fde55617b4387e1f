#pragma once

// Temporal stabilization of the edited 512 x 512 output against neighbouring frames, the edit
// support map that tells the compositor where the edit acts, and the neighbours' votes on the UHD
// detail transfer field.

#include <array>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"
#include "detail/PasteBackMaskInternal.h"
#include "detail/UhdDetailTransferField.h"
#include "tracking/FaceAlignment.h"

namespace velmora {

// One frame's material, in the current frame's 512 x 512 working crop unless stated otherwise.
struct DetailOutputFrame {
    cv::Mat source;                    // CV_32FC3 512 x 512: the source photograph in the crop
    cv::Mat neutral;                   // CV_32FC3 512 x 512: the face decoded without the edit
    cv::Mat output;                    // CV_32FC3 512 x 512: the edited output to be stabilized
    cv::Mat supportGrid;               // CV_32FC1 64 x 64: coarse detail support, about 0..1
    NeutralAlignmentResult alignment;  // a neutral-to-source alignment supplied by the caller
    bool alignmentSupplied = false;    // use `alignment` instead of measuring one
    double editStrength = 0.0;         // 0..1; 1 means the edit acts everywhere (current frame only)
    cv::Mat editFlowForward;           // empty or CV_32FC2 512 x 512: supplied flow from output to neutral
    cv::Mat editFlowBackward;          // empty or CV_32FC2 512 x 512: supplied flow from neutral to output
    cv::Mat ownCropNeutral;            // CV_32FC3: a neighbour's neutral generation in its own crop
    cv::Mat ownCropOutput;             // CV_32FC3: its edited output in that crop
    // Row-major 3 x 3 map from the current crop to the neighbour's own crop; the first two rows are
    // used as an affine map.
    std::array<double, 9> ownCropMap{};
    bool useOwnCrop = false;  // read ownCropOutput and ownCropNeutral through ownCropMap
};

struct DetailOutputNeighbor {
    int offset = 0;  // frame distance from the current frame; 0 is not a neighbour
    DetailOutputFrame frame;
    bool available = false;        // the caller prepared this neighbour
    bool sourcesMayMatch = false;  // precomputed source agreement, used when agreementKnown
    bool agreementKnown = false;
    double weight = 0.0;         // prior weight in (0, 1]
    cv::Mat sourceFlowForward;   // empty or CV_32FC2 512 x 512: current source to neighbour source
    cv::Mat sourceFlowBackward;  // the flow in the opposite direction
};

// A source flow pair used for one neighbour, kept so that the caller can reuse it.
struct DetailSourceFlow {
    int offset = 0;
    cv::Mat forward;
    cv::Mat backward;
};

struct DetailConsistencyResult {
    cv::Mat output;                 // CV_32FC3 512 x 512: the stabilized output
    cv::Mat support;                // CV_32FC1 512 x 512: 1 where the edit acts, falling to 0 away from it
    bool retryableFailure = false;  // a neighbour was dropped because measuring one of its flows failed
    int considered = 0;
    int accepted = 0;
    int rejected = 0;
    double meanWeight = 0.0;  // mean applied blend strength over all pixels
    bool registrationAccepted = false;
    double uhdAdjustmentNativePx = 0.0;
    double registrationWeight = 0.0;
    double neighborAlignmentWeight = 0.0;  // mean alignment weight of the accepted neighbours
    int editFlowsMeasured = 0;
    int editFlowReuses = 0;
    int sourceFlowsMeasured = 0;
    int sourceFlowReuses = 0;
    UhdDetailTransferField transfer;            // default (invalid) when no UHD work was asked for
    std::vector<DetailSourceFlow> sourceFlows;  // in the order the neighbours were visited

    DetailConsistencyResult() = default;
    DetailConsistencyResult(DetailConsistencyResult&&) noexcept = default;
    DetailConsistencyResult& operator=(DetailConsistencyResult&&) noexcept = default;
    DetailConsistencyResult(const DetailConsistencyResult&) = delete;
    DetailConsistencyResult& operator=(const DetailConsistencyResult&) = delete;
    ~DetailConsistencyResult() = default;
};

// Neighbouring frames used on each side: 1 for Standard (1), 2 for Strong (2), 0 otherwise or when
// disabled.
int DetailConsistencyRadius(int mode, bool disabled);

// Luma histogram intersection (0..1) of two 512 x 512 RGB float source crops, read at every fourth
// row and column; -1 when either is not such a finite crop.
double DetailSourceAgreement(const cv::Mat& first, const cv::Mat& second);

// True when the two source crops agree closely enough (at least 0.5) to show the same footage.
bool DetailSourcesMayMatch(const cv::Mat& first, const cv::Mat& second);

// Pulls the frame's edited output toward what the trustworthy neighbours show (mode 1 Standard, 2
// Strong; 0 returns it unchanged with full support), builds the edit support map from the edit
// points and, when nativeSize (512..2048) is not 0, the frame's UHD detail transfer field corrected
// by the neighbours' votes. `purpose` selects source preservation (edit deltas are compared instead
// of colours). Where the optional protection mask is 1 the output and the UHD adjustment stay as the
// frame made them. `result` is replaced only by a complete result; it is default after a failure.
Status StabilizeDetailOutput(const DetailOutputFrame& frame, std::span<const DetailOutputNeighbor> neighbors,
                             std::span<const Point2d> editPoints, int mode, bool bypass,
                             DetailConsistencyResult& result, const CancelCallback& cancel, int nativeSize,
                             bool purpose, const cv::Mat* protectionMask);

}  // namespace velmora
