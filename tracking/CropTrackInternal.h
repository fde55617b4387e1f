/*
 * Declares the data that runs from per-frame measurements through the smoother to the crop
 * readers. SmoothCropTrack takes the first frame, the measurements and the noise settings and
 * returns one SmoothedCropTrack. The readers take that track by const reference together with a
 * consistency mode, so reading does not alter it.
 */
#pragma once

// Smoothing of one track's crop measurements into per-frame crop states (Kalman filter with
// Rauch-Tung-Striebel smoothing over centre, log extent and angle), with readers at whole frames,
// fractional times and past the measured span.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/Types.h"
#include "tracking/FaceAssociation.h"

namespace velmora {

struct CropMeasurement {
    bool measured = false;
    CropTransform crop;
    double confidence = 0.0;
};

struct CropTrackParameters {
    double centreSigma = 0.003;
    double logExtentSigma = 0.004;
    double angleSigma = 0.004;
    double standardSmoothing = 1.1;
    double strongSmoothing = 1.8;
    double velocitySigma = 0.1;
    double minimumWeight = 0.05;
};

// The extent is kept as a logarithm, so equal steps mean equal ratios: adding 0.0953 enlarges the
// crop by about 10% at any size. Each value is paired with its rate of change.
struct CropState {
    double centreX = 0.0;
    double centreY = 0.0;
    double logExtent = 0.0;
    double angle = 0.0;
    double centreXRate = 0.0;
    double centreYRate = 0.0;
    double logExtentRate = 0.0;
    double angleRate = 0.0;
};

struct SmoothedCropTrack {
    int64_t firstFrame = 0;
    double referenceExtent = 0.0;
    std::vector<CropMeasurement> measurements;
    std::vector<CropState> standardStates;
    std::vector<CropState> strongStates;
    std::vector<CropState> pinnedStates;
    bool valid = false;
};

struct Rts1dResult {
    std::vector<double> position;
    std::vector<double> velocity;
    std::vector<double> variance;
};

// An empty optional holds the place of a step without a measurement, so the spacing of the
// remaining steps is kept.
Rts1dResult RtsSmooth1d(std::span<const std::optional<double>> measurements, std::span<const double> variances,
                        double processNoise, double initialRateVariance);
SmoothedCropTrack SmoothCropTrack(int64_t firstFrame, std::span<const CropMeasurement> measurements,
                                  const CropTrackParameters& parameters);
CropState CropStateAtFrame(const SmoothedCropTrack& track, int64_t frame, TemporalConsistencyMode mode);
CropTransform CropFromState(const CropState& state, double referenceExtent, int size);
CropTransform CropAtFrame(const SmoothedCropTrack& track, int64_t frame, TemporalConsistencyMode mode);
CropTransform CropAtTime(const SmoothedCropTrack& track, double time, TemporalConsistencyMode mode);
CropState ExtrapolateCropState(const CropState& state, double dt, double decay);
std::vector<double> CropSmootherImpulseWeights(double smoothing, int length);

}  // namespace velmora
