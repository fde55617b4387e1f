#pragma once

// Decisions shared by every stage of the UHD detail path: how strongly it applies to a face of a
// given size, how much of the photograph is preserved, the native crop side, the temporal denoise
// radius, a combined frame window, the native paste-back matrix, and the execution options record.

#include <array>
#include <cstdint>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "core/Types.h"

namespace velmora {

struct NeutralAlignmentResult;

enum class UhdDetailReprojectionMode : int32_t { Off = 0, Auto = 1, Always = 2 };
enum class UhdDetailTemporalDenoiseMode : int32_t { Off = 0, Standard = 1, Strong = 2, Robust = 3 };

struct UhdDetailExecutionOptions {
    CancelCallback cancel;
    bool serial = false;
    bool refineDetail = false;
    bool deferComposition = false;
    const NeutralAlignmentResult* alignment = nullptr;
    int32_t sourceAnchored = 0;
    bool refineNativeFlow = false;
    bool estimatePlateNoise = true;
};

struct CombinedTemporalFrameWindow {
    double first = 0.0;
    double last = 0.0;
};

Status ValidateUhdDetailReprojectionMode(int value, UhdDetailReprojectionMode& mode);
Status ValidateUhdDetailTemporalDenoiseMode(int value, UhdDetailTemporalDenoiseMode& mode);
double UhdDetailActivationStrength(UhdDetailReprojectionMode mode, double faceSize, bool suppressed);
double UhdSourcePreservationStrength(UhdDetailReprojectionMode mode, double faceSize, bool suppressed);
int UhdDetailNativeDimension(double faceSize);
int UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode mode, bool suppressed);
// The third argument is the radius around the second centre, the fourth the radius around the first.
Status ComputeCombinedTemporalFrameWindow(double centreA, double centreB, int radiusB, int radiusA, double rangeFirst,
                                          double rangeLast, CombinedTemporalFrameWindow& window);
Status UhdDetailCropToOriginalMatrix(const CropTransform& crop, int size, std::array<double, 9>& matrix);

}  // namespace velmora
