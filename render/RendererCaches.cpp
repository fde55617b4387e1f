/*
 * Holds two pieces of mutex-guarded state: a list of work in flight, filled by Begin and emptied
 * by End, and a single cached face with an optional frame of output pixels. StoreSettled validates
 * and copies a composite's inputs and installs them under a key, StoreOverlay later replaces just
 * the frame, and Lookup and Restore serve the entry to an equal key. Copying is done before the
 * cache's lock is taken, so the stores check epoch and generation under the lock before they
 * install anything. Clear advances the epoch, which shuts out keys made before it.
 */
#include "render/RendererCaches.h"

#include "image/HostPixels.h"
#include "inference/FaceControls.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

uint64_t TemporalProcessingStatus::Begin(uint64_t cacheEpoch, uint64_t editGeneration, double time,
                                         const double (&rect)[4],
                                         std::chrono::steady_clock::time_point started) noexcept {
    try {
        std::lock_guard<std::mutex> lock(mutex);
        // nextId holds the last id issued, so the first item gets 1 and 0 stays free to mean
        // failure. Without the limit check the addition below would wrap to 0.
        if (!enabled || nextId == std::numeric_limits<uint64_t>::max()) return 0;
        Work item;
        item.id = nextId + 1;
        item.cacheEpoch = cacheEpoch;
        item.editGeneration = editGeneration;
        item.time = time;
        std::copy(std::begin(rect), std::end(rect), std::begin(item.rect));
        item.started = started;
        // push_back can throw, so the counters move only after it succeeds and a failed call uses
        // up no id.
        work.push_back(item);
        nextId = item.id;
        lastId = item.id;
        return item.id;
    } catch (...) {
        return 0;
    }
}

void TemporalProcessingStatus::End(uint64_t id) noexcept {
    if (id == 0) return;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        // remove_if keeps the order of the remaining items, so the list stays oldest first. An
        // unknown id erases nothing, and items can still be removed after collecting was switched
        // off.
        work.erase(std::remove_if(work.begin(), work.end(), [id](const Work& item) { return item.id == id; }),
                   work.end());
    } catch (...) {
        // a lock failure leaves the item; the next edit session clears the list
    }
}

namespace {

template <typename T>
uint64_t CapacityBytes(const std::vector<T>& values) noexcept {
    // Counts what the vector has allocated, not what it uses: 100 floats in a vector with capacity
    // 128 count as 512 bytes.
    return static_cast<uint64_t>(values.capacity()) * sizeof(T);
}

bool AllFinite(std::span<const float> values) noexcept {
    // An empty span passes, which StoreSettled relies on for absent base and detail planes.
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// NaN fails both comparisons and is therefore rejected without a separate check.
bool InUnit(float v) noexcept { return v >= 0.0f && v <= 1.0f; }

bool SmoothingValid(double v) noexcept { return std::isfinite(v) && v >= 0.0 && v <= 100.0; }

// The warp samples' weights: the third float of a 6-float record must be in 0..1; in a 10-float
// record the third, ninth and tenth must each be in 0..1 and together at most 1 (a little slack for
// rounding).
bool WarpWeightsValid(std::span<const float> samples) noexcept {
    if (samples.size() == MaskPreviewCache::kWarpSixFloats) {
        for (size_t i = 2; i < samples.size(); i += 6) {
            if (!InUnit(samples[i])) return false;
        }
        return true;
    }
    // Reading up to i + 9 stays in range because StoreSettled has already checked for exactly
    // kWarpTenFloats, a multiple of 10.
    for (size_t i = 0; i < samples.size(); i += 10) {
        const float a = samples[i + 2];
        const float b = samples[i + 8];
        const float c = samples[i + 9];
        if (!InUnit(a) || !InUnit(b) || !InUnit(c)) return false;
        // The sum is taken in double so that float rounding adds no error of its own. Weights 0.5,
        // 0.25 and 0.25 pass with a sum of 1, while 0.5, 0.5 and 0.25 fail although each is in
        // range.
        if (static_cast<double>(a) + b + c > 1.000001) return false;
    }
    return true;
}

}  // namespace

// A completed result takes precedence over the face's own vector, here and in the accessors below.
// The span borrows its memory, so the face must outlive it. Without a completed result it is empty
// for a face stored with warp samples, since StoreSettled then leaves the decoded pixels out.
std::span<const float> MaskPreviewFace::DecodedRgb() const noexcept {
    return completed ? std::span<const float>(completed->decoded.rgb) : std::span<const float>(decodedRgb);
}
std::span<const float> MaskPreviewFace::WarpSamples() const noexcept {
    return completed ? std::span<const float>(completed->uhdSamples) : std::span<const float>(warpSamples);
}
std::span<const float> MaskPreviewFace::BaseRgb() const noexcept {
    return completed ? std::span<const float>(completed->baseRgb) : std::span<const float>(baseRgb);
}
std::span<const float> MaskPreviewFace::DetailRgb() const noexcept {
    return completed ? std::span<const float>(completed->generatedDetailRgb) : std::span<const float>(detailRgb);
}
std::span<const float> MaskPreviewFace::Velocity() const noexcept {
    return completed ? std::span<const float>(completed->blurVelocity) : std::span<const float>(velocity);
}
double MaskPreviewFace::VelocityStrength() const noexcept {
    return completed ? completed->blurShutterFraction : velocityStrength;
}
std::pair<double, double> MaskPreviewFace::Registration() const noexcept {
    if (completed) return {completed->rendererValues.registrationX, completed->rendererValues.registrationY};
    return {registrationX, registrationY};
}
std::span<const Point2d> MaskPreviewFace::RegionLandmarks() const noexcept {
    return completed ? std::span<const Point2d>(completed->landmarks) : std::span<const Point2d>(regionLandmarks);
}
// Returns a pointer into the face or its completed result, valid while the face is alive, or null
// when there is no grain.
const SourcePullGrain* MaskPreviewFace::Grain() const noexcept {
    if (completed)
        return completed->rendererTrailingValues.hasGrain ? &completed->rendererTrailingValues.grain : nullptr;
    return hasGrain ? &grain : nullptr;
}

uint64_t MaskPreviewFace::Bytes() const noexcept {
    uint64_t bytes = CapacityBytes(landmarks) + CapacityBytes(temporal.protectLandmarks);
    // A 512 x 512 CV_32FC1 mask adds 512 * 512 * 4 = 1,048,576 bytes.
    if (!support.empty()) bytes += static_cast<uint64_t>(support.total()) * support.elemSize();
    if (completed) {
        // The completed result is counted in full although it is shared, so the budget also covers
        // memory that the face keeps alive without owning it alone.
        bytes += CapacityBytes(completed->decoded.rgb) + CapacityBytes(completed->uhdSamples) +
                 CapacityBytes(completed->baseRgb) + CapacityBytes(completed->generatedDetailRgb) +
                 CapacityBytes(completed->blurVelocity) + CapacityBytes(completed->landmarks) +
                 CapacityBytes(completed->rendererTrailingValues.grain.share);
    } else {
        bytes += CapacityBytes(decodedRgb) + CapacityBytes(warpSamples) + CapacityBytes(baseRgb) +
                 CapacityBytes(detailRgb) + CapacityBytes(velocity) + CapacityBytes(regionLandmarks) +
                 CapacityBytes(grain.share);
    }
    return bytes;
}

void MaskPreviewCache::Clear() {
    std::shared_ptr<const MaskPreviewFace> face;
    std::shared_ptr<const Frame> frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // key_ can stay as it is: it carries an older epoch, so no key can both equal it and be
        // current. A store that began before the clear is refused for the same reason.
        ++epoch_;
        face.swap(face_);
        frame.swap(frame_);
        // Generations start over with the new epoch, so a number lower than the last stored one is
        // accepted again.
        settledGeneration_ = 0;
        bytes_ = 0;
    }
    // the previews are released outside the lock
}

std::shared_ptr<const MaskPreviewFace> MaskPreviewCache::Lookup(const MaskPreviewKey& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key.cacheEpoch != epoch_ || !(key == key_)) return nullptr;
    // The caller shares ownership, so the face stays valid after a later Clear or store replaces
    // it.
    return face_;
}

bool MaskPreviewCache::Restore(const MaskPreviewKey& key, const ConstPixelBufferView& source,
                               const PixelBufferView& output, const PixelBounds& window) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key.cacheEpoch != epoch_ || !(key == key_) || !frame_) return false;
    if (key.components != source.components || key.components != output.components) return false;
    // The source goes down first and the stored frame over it; the other order would overwrite the
    // composite.
    if (!CopyFloatPixels(source, output, window)) return false;
    // The view points straight into frame_, which the lock keeps in place until the copy is
    // finished.
    const ConstPixelBufferView stored{frame_->pixels.data(), frame_->rowBytes, frame_->bounds, key.components};
    return CopyFloatPixels(stored, output, window);
}

std::shared_ptr<const MaskPreviewCache::Frame> MaskPreviewCache::Capture(const PixelBufferView& view,
                                                                         const PixelBounds& bounds,
                                                                         uint64_t budgetBytes) {
    const PixelBounds region = Intersect(view.bounds, bounds);
    if (region.x2 <= region.x1 || region.y2 <= region.y1) return nullptr;
    if (view.components != 3 && view.components != 4) return nullptr;
    // Converting before subtracting keeps the width right for negative origins, as unsigned
    // arithmetic wraps: x1 = -5 and x2 = 10 give 15.
    const uint64_t width = static_cast<uint64_t>(region.x2) - static_cast<uint64_t>(region.x1);
    const uint64_t height = static_cast<uint64_t>(region.y2) - static_cast<uint64_t>(region.y1);
    const uint64_t components = static_cast<uint64_t>(view.components);
    // Dividing the budget avoids a product that could overflow, and height is at least 1 here.
    // With 1000 bytes and 10 rows, 250 floats leave 25 per row: 8 pixels of 3 components (24) fit,
    // 9 (27) do not.
    if (budgetBytes / 4 / height < width * components) return nullptr;
    auto frame = std::make_shared<Frame>();
    frame->bounds = region;
    frame->rowBytes = static_cast<int64_t>(width * components * 4);
    frame->pixels.resize(width * height * components);
    const PixelBufferView target{frame->pixels.data(), frame->rowBytes, region, view.components};
    const ConstPixelBufferView from{view.data, view.rowBytes, view.bounds, view.components};
    if (!CopyFloatPixels(from, target, region)) return nullptr;
    return frame;
}

bool MaskPreviewCache::StoreOverlay(const MaskPreviewKey& key, uint64_t generation,
                                    const std::shared_ptr<const MaskPreviewFace>& face, const PixelBufferView& output,
                                    const PixelBounds& region) noexcept {
    try {
        if (!face) return false;
        const uint64_t faceBytes = face->Bytes();
        // This check also keeps the subtraction below from wrapping around to a huge remaining
        // budget.
        if (faceBytes > budgetBytes_) return false;
        std::shared_ptr<const Frame> frame = Capture(output, region, budgetBytes_ - faceBytes);
        if (!frame) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        // The entry may have changed during the capture, so everything is compared under the lock.
        // The face is compared by pointer, so an equal copy is not enough. With settled generation
        // 7, an overlay of 7 or 8 is accepted and 6 is refused.
        if (key.cacheEpoch != epoch_ || !(key == key_) || face != face_ || generation < settledGeneration_) {
            return false;
        }
        // Raising the generation here also makes StoreSettled refuse older settled results.
        settledGeneration_ = generation;
        frame.swap(frame_);
        // After the swap frame_ is the new capture. The old one sits in the local, which was
        // declared before the lock and so is destroyed after it is released.
        bytes_ = faceBytes + CapacityBytes(frame_->pixels);
        return true;  // the replaced frame is released after the lock
    } catch (...) {
        return false;
    }
}

bool MaskPreviewCache::StoreSettled(const MaskPreviewKey& key, uint64_t generation, const Settled& in,
                                    const PixelBufferView& output, const PixelBounds& region, bool capture) noexcept {
    try {
        if ((key.components != 3 && key.components != 4) || key.components != output.components) return false;
        if (key.uhdMouthPixels > 1 || key.uhdEyePixels > 1 || key.automaticMouthSource > 2) return false;
        if (!SmoothingValid(key.mouthMotionSmoothing) || !SmoothingValid(key.eyeMotionSmoothing)) return false;
        // The upper limit also bounds the next product: 2048 * 2048 * 3 is 12,582,912 floats, or
        // 48 MiB.
        if (in.decodedSize < 1 || in.decodedSize > 2048) return false;
        const size_t rgbFloats = static_cast<size_t>(in.decodedSize) * static_cast<size_t>(in.decodedSize) * 3;
        const bool nonDefault = inference::HasNonDefaultVelmoraControl(key.params);
        const bool hasWarp = !in.warpSamples.empty();
        // With non-default controls the decoded pixels must have the full size, or be absent when
        // warp samples take their place.
        if (nonDefault && in.decodedRgb.size() != rgbFloats && !(in.decodedRgb.empty() && hasWarp)) return false;
        const uint64_t floatBudget = budgetBytes_ / 4;
        // The float counts are compared with the budget before anything is copied, so oversized
        // input is refused without allocating for it.
        if (in.decodedRgb.size() > floatBudget) return false;
        const bool hasSupport = in.support && !in.support->empty();
        if (hasSupport && (in.support->rows != 512 || in.support->cols != 512 || in.support->type() != CV_32FC1)) {
            return false;
        }
        if (hasWarp) {
            if (!in.supportFlag) return false;
            if (in.warpSamples.size() != kWarpTenFloats && in.warpSamples.size() != kWarpSixFloats) return false;
            if (!in.baseRgb.empty() && in.baseRgb.size() != rgbFloats) return false;
            if (!in.detailRgb.empty() && in.detailRgb.size() != rgbFloats) return false;
            if (!AllFinite(in.warpSamples) || !AllFinite(in.baseRgb) || !AllFinite(in.detailRgb)) return false;
            if (!WarpWeightsValid(in.warpSamples)) return false;
        } else if (!in.baseRgb.empty() || !in.detailRgb.empty()) {
            return false;
        }
        const uint64_t planeFloats = static_cast<uint64_t>(in.warpSamples.size()) + in.baseRgb.size() +
                                     in.detailRgb.size() + in.decodedRgb.size();
        if (planeFloats > floatBudget) return false;
        // The face will read its planes from the completed result, so their sizes must match the
        // spans validated above. With default controls the result is not kept and needs no check.
        if (in.completed && nonDefault) {
            const auto& c = *in.completed;
            if (static_cast<int64_t>(c.decoded.rgbDimension) != in.decodedSize ||
                c.uhdSamples.size() != in.warpSamples.size() || c.baseRgb.size() != in.baseRgb.size() ||
                c.generatedDetailRgb.size() != in.detailRgb.size()) {
                return false;
            }
        }

        auto face = std::make_shared<MaskPreviewFace>();
        face->decodedSize = in.decodedSize;
        face->crop = in.crop;
        face->landmarks.assign(in.landmarks.begin(), in.landmarks.end());
        if (in.temporal) face->temporal = *in.temporal;
        face->supportFlag = in.supportFlag;
        face->nonDefaultControls = nonDefault;
        face->registrationX = in.registrationX;
        face->registrationY = in.registrationY;
        if (in.grain && !in.completed) {
            face->grain = *in.grain;
            face->hasGrain = true;
        }
        // With default controls the mask, planes and completed result are left out, and the face
        // keeps just its geometry, flags, temporal data and any grain copied above.
        if (nonDefault) {
            // Copying a cv::Mat shares its pixels; clone gives the face a buffer that later writes
            // by the caller cannot change.
            if (hasSupport) face->support = in.support->clone();
            if (in.completed) {
                face->completed = in.completed;
            } else {
                face->warpSamples.assign(in.warpSamples.begin(), in.warpSamples.end());
                face->baseRgb.assign(in.baseRgb.begin(), in.baseRgb.end());
                face->detailRgb.assign(in.detailRgb.begin(), in.detailRgb.end());
                // Any other count is dropped without failing the store, so RegionLandmarks returns
                // an empty span.
                if (in.regionLandmarks.size() == 203) {
                    face->regionLandmarks.assign(in.regionLandmarks.begin(), in.regionLandmarks.end());
                }
                // An unusable velocity plane is also just left out, and the strength stays 0.
                if (in.velocity.size() == kVelocityFloats && std::isfinite(in.velocityStrength) &&
                    in.velocityStrength <= 1.0) {
                    face->velocity.assign(in.velocity.begin(), in.velocity.end());
                    face->velocityStrength = in.velocityStrength;
                }
                if (!hasWarp) face->decodedRgb.assign(in.decodedRgb.begin(), in.decodedRgb.end());
            }
        }
        // Measured once the face is filled, since Bytes counts real allocations and the completed
        // result, which the float checks above do not cover.
        const uint64_t faceBytes = face->Bytes();
        if (faceBytes > budgetBytes_) return false;
        std::shared_ptr<const Frame> frame;
        // A failed capture does not fail the store: the face is kept without a frame, and Restore
        // returns false until StoreOverlay supplies one.
        if (capture) frame = Capture(output, region, budgetBytes_ - faceBytes);
        std::shared_ptr<const MaskPreviewFace> stored = std::move(face);
        std::lock_guard<std::mutex> lock(mutex_);
        // Unlike StoreOverlay, this does not compare the key with key_, because a settled result
        // replaces the entry whatever key it had. An equal generation may replace it too.
        if (key.cacheEpoch != epoch_ || generation < settledGeneration_) return false;
        key_ = key;
        settledGeneration_ = generation;
        stored.swap(face_);
        // Without a capture the local is null, so the swap also removes the previous frame, which
        // belonged to the replaced face.
        frame.swap(frame_);
        bytes_ = faceBytes + (frame_ ? CapacityBytes(frame_->pixels) : 0);
        return true;  // the replaced entry is released after the lock
    } catch (...) {
        return false;
    }
}

uint64_t MaskPreviewCache::Epoch() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return epoch_;
}

uint64_t MaskPreviewCache::SettledGeneration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settledGeneration_;
}

uint64_t MaskPreviewCache::Bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

// Returns the face without checking a key, unlike Lookup, so the result says nothing about whether
// it fits a given render.
std::shared_ptr<const MaskPreviewFace> MaskPreviewCache::StoredFace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return face_;
}

std::shared_ptr<const MaskPreviewCache::Frame> MaskPreviewCache::StoredFrame() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_;
}

}  // namespace velmora
