#pragma once

// Feature visibility of the UHD path: where the photographed detail carried along the edit motion
// comes from around the eyes and the mouth, how far it can be trusted, and which share of each
// pixel must be handed to the generated face instead. A gaze edit re-aims the fields at the
// pupils; an opened mouth or a feature whose generated shape departs from the photographed one
// hands its pixels to the generated face. All maps are on the 512 x 512 working grid.

#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

#include "core/Cancellation.h"
#include "core/Status.h"
#include "detail/UhdFeatureRegions.h"

namespace velmora {

struct UhdFeatureVisibility {
    // Offsets (512 x 512 CV_32FC2) from the edited face to the neutral generated face: the edit
    // motion, guided toward the neutral pupil around a gaze edit.
    cv::Mat neutralField;
    // The same guided toward the photographed pupil: offsets into the photograph's pose.
    cv::Mat sourceField;
    // 0..1 (CV_32FC1): how far detail carried along the fields can be trusted.
    cv::Mat detailReliability;
    // 0..1 (CV_32FC1): share of the pixel that the edit hands to the generated face, where it
    // changes what the photograph cannot show. An untrusted region's envelope (`fallback`) is no
    // part of it: that takes the carried detail away (the reliability) but widens no edit.
    cv::Mat generatedShare;
    // Envelope (CV_32FC1) of the feature regions that are not trusted, scaled by 1 - their weight.
    cv::Mat fallback;
    int32_t activeFeatureRegions = 0;     // regions the edit changed
    int32_t fallbackFeatureRegions = 0;   // active regions handed at least partly to the generated face
    int32_t rejectedFeaturePixels = 0;    // pixels handed over in full
    int32_t guidedIrisPixels = 0;         // pixels re-aimed at a pupil that keep some reliability
    int32_t unreliableSourceRegions = 0;  // features whose photographed reliability is below 1
    std::array<float, 3> regionReliability{1.0f, 1.0f, 1.0f};  // region weights, index = feature
    std::array<UhdShapeGate, 3> regionGates{UhdShapeGate::None, UhdShapeGate::None, UhdShapeGate::None};

    UhdFeatureVisibility() = default;
    UhdFeatureVisibility(UhdFeatureVisibility&&) noexcept = default;
    // Moves the images and copies the counters.
    UhdFeatureVisibility& operator=(UhdFeatureVisibility&&) noexcept = default;
    UhdFeatureVisibility(const UhdFeatureVisibility&) = delete;
    UhdFeatureVisibility& operator=(const UhdFeatureVisibility&) = delete;
};

// Builds the visibility of the edit between the `neutral` and `edited` generated faces (512 x 512
// CV_32FC3). `editToNeutral` holds the offsets from each edited pixel to its neutral position and
// `neutralToEdit` the reverse (both 512 x 512 CV_32FC2, finite); `envelope` is the feature envelope
// of the same faces (512 x 512 CV_32FC1, finite; validated only). `visibility` is replaced as a
// whole on success and untouched on failure. Code 7 for invalid input, code 1 when the callback
// (true or throwing) stops the work.
Status BuildUhdFeatureVisibility(const UhdFeatureGeometry& geometry, const cv::Mat& neutral, const cv::Mat& edited,
                                 const cv::Mat& editToNeutral, const cv::Mat& neutralToEdit, const cv::Mat& envelope,
                                 UhdFeatureVisibility& visibility, const CancelCallback& cancel);

}  // namespace velmora
