/*
 * Estimates dense optical flow between two grey images, preferring an accelerator lease and
 * falling back to the CPU. The public functions pass AcquireDenseFlowAccelerator as the lease
 * source into EstimateDenseFlowsUsing, which validates, leases, computes, retries and records.
 * ComputeFlows does one attempt on one backend and publishes its outputs after every check has
 * passed, so a failed GPU attempt leaves nothing behind for the CPU retry to clean up. A null
 * `backward` pointer selects the forward-only path all the way down.
 */
#include "motion/DenseFlowPairs.h"

#include <cfloat>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "motion/CpuFarnebackFlow.h"
#include "motion/DenseFlowExecution.h"
#include "motion/DenseFlowPairsInternal.h"
#include "motion/GpuFlowDevicePool.h"

namespace velmora {
namespace {

constexpr int kSmallestSide = 32;
constexpr int kLargestSide = 2048;

Status Cancelled() { return Status::Error(StatusCode::Cancelled, "Flow cancelled"); }
Status InvalidInputs() { return Status::Error(StatusCode::InvalidArgument, "Invalid dense flow inputs"); }
Status NonfiniteFlow() { return Status::Error(StatusCode::Internal, "Nonfinite dense flow"); }

// With the widest bounds the range check comes down to rejecting NaN and infinities, and quiet
// mode makes it return false instead of throwing.
bool AllFinite(const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -DBL_MAX, DBL_MAX); }

bool ValidImage(const cv::Mat& image) {
    return !image.empty() && image.dims == 2 && image.type() == CV_32FC1 && image.cols >= kSmallestSide &&
           image.cols <= kLargestSide && image.rows >= kSmallestSide && image.rows <= kLargestSide;
}

// The cheap shape and size tests come first, so the full pixel scans run on images of an accepted
// type and at most 2048 pixels a side.
bool ValidInputs(const cv::Mat& first, const cv::Mat& second) {
    return ValidImage(first) && ValidImage(second) && first.size() == second.size() && AllFinite(first) &&
           AllFinite(second);
}

bool ValidFlow(const cv::Mat& flow, cv::Size size) {
    return flow.dims == 2 && flow.type() == CV_32FC2 && flow.size() == size;
}

// The forward flow and, when `backward` is not null, the backward flow, on the lease when there is
// one, else on the CPU. The outputs are written only on success.
Status ComputeFlows(AcceleratedDenseFlow* lease, const cv::Mat& first, const cv::Mat& second, cv::Mat& forward,
                    cv::Mat* backward, const CancelCallback& cancel) {
    try {
        // Results are collected in locals and moved out at the end; an early return or an
        // exception therefore leaves the caller's matrices as they were.
        cv::Mat f;
        cv::Mat b;
        if (lease) {
            Status status = backward ? lease->ComputePair(first, second, f, b, false, cancel)
                                     : lease->Compute(first, second, f, false, cancel);
            if (!status.ok()) return status;
        } else {
            Status status = ComputeCpuDenseFlow(first, second, f, backward ? &b : nullptr, false, cancel);
            if (!status.ok()) return status;
        }
        // A cancel that arrives while the backend is finishing still wins over a completed flow.
        if (CancelRequested(cancel)) return Cancelled();
        // A device that hands back flows of the wrong shape has failed as surely as one that hands
        // back non-numbers; either way the CPU redoes the pair.
        if (!ValidFlow(f, first.size()) || (backward && !ValidFlow(b, first.size()))) return NonfiniteFlow();
        if (!AllFinite(f) || (backward && !AllFinite(b))) return NonfiniteFlow();
        forward = std::move(f);
        if (backward) *backward = std::move(b);
        return Status::Success();
    } catch (const std::exception& error) {
        // A throwing backend becomes an ordinary status here, so the caller can still decide on
        // the CPU retry instead of unwinding past it.
        return Status::Error(StatusCode::Internal, error.what());
    }
}

}  // namespace

namespace dense_flow_pairs_internal {

Status EstimateDenseFlowsUsing(const AcceleratorSource& source, const cv::Mat& firstImage, const cv::Mat& secondImage,
                               cv::Mat& forward, cv::Mat* backward, const CancelCallback& cancel) {
    // Keep the inputs alive even if the caller passed the same matrices as inputs and outputs.
    const cv::Mat first = firstImage;
    const cv::Mat second = secondImage;
    // Outputs are emptied before the first check, so each early return below leaves them empty.
    forward.release();
    if (backward) backward->release();
    try {
        if (CancelRequested(cancel)) return Cancelled();
        if (!ValidInputs(first, second)) return InvalidInputs();

        // The clock starts before the lease is requested, so the recorded time includes
        // acquisition and, after a GPU failure, both attempts.
        const auto start = std::chrono::steady_clock::now();
        std::string reason;
        uint64_t scratchBytes = 0;
        std::unique_ptr<AcceleratedDenseFlow> lease;
        // An empty source is allowed and means CPU; calling an empty std::function would throw.
        if (source) lease = source(first.cols, first.rows, reason, scratchBytes, cancel);
        DenseFlowBackend backend = lease ? lease->backend() : DenseFlowBackend::Cpu;
        if (CancelRequested(cancel)) return Cancelled();

        Status status = ComputeFlows(lease.get(), first, second, forward, backward, cancel);
        // Codes below 2 are returned as they are, and a CPU failure is not retried because there
        // is no lease.
        if (lease && status.codeValue() >= 2) {
            // The GPU failed, not the request: the CPU does the pair, and every pooled device is
            // dropped so that the next lease starts on a freshly created one.
            reason = status.message;
            RecordGpuTransientFallback();
            // The lease is given up before the pool is released, so this call holds no device
            // while the pool empties or while the CPU works.
            lease.reset();
            ReleaseDenseFlowAccelerator();
            backend = DenseFlowBackend::Cpu;
            status = ComputeFlows(nullptr, first, second, forward, backward, cancel);
        }
        lease.reset();

        // Failures are recorded as well as successes, under the backend that ran last; `reason`
        // holds the GPU error or whatever the source left there.
        if (status.code != StatusCode::Cancelled) {
            const double elapsedMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            RecordDenseFlowResult(backend, scratchBytes, elapsedMs, reason);
        }
        return status;
    } catch (const std::exception& error) {
        // This also covers an exception thrown after the flows were written, for example while
        // recording, so an error status does not come with filled outputs.
        forward.release();
        if (backward) backward->release();
        return Status::Error(StatusCode::Internal, error.what());
    }
}

Status EstimateDenseFlowPairUsing(const AcceleratorSource& source, const cv::Mat& first, const cv::Mat& second,
                                  cv::Mat& forward, cv::Mat& backward, const CancelCallback& cancel) {
    return EstimateDenseFlowsUsing(source, first, second, forward, &backward, cancel);
}

}  // namespace dense_flow_pairs_internal

Status EstimateDenseFlowPair(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, cv::Mat& backward,
                             const CancelCallback& cancel) {
    return dense_flow_pairs_internal::EstimateDenseFlowPairUsing(AcquireDenseFlowAccelerator, first, second, forward,
                                                                 backward, cancel);
}

Status EstimateDenseFlow(const cv::Mat& first, const cv::Mat& second, cv::Mat& forward, const CancelCallback& cancel) {
    return dense_flow_pairs_internal::EstimateDenseFlowsUsing(AcquireDenseFlowAccelerator, first, second, forward,
                                                              nullptr, cancel);
}

}  // namespace velmora
