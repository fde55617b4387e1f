/*
 * Pastes an edited face into a window of the plate. The decoded square and the 512 mask square are
 * projected into the frame, and the union of their bounds becomes the ROI in which a face layer
 * and a one-channel mask are built. The cached paste-back mask is narrowed by the edit support and
 * the region mask, optionally blurred together with the face, and the overlap with the window is
 * then blended. Masks from the cache are shared, so a refinement replaces `mask` with a new image
 * and does not write into it. The face layer is thread-local memory claimed for one composite.
 */
#include "image/FaceCompositor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "image/DecodedCropTransform.h"
#include "image/PasteBackBlend.h"
#include "image/PasteBackViewsInternal.h"

namespace velmora::native {
namespace {

using Matrix = std::array<double, 9>;

// Only fields of 6 or 10 floats per 512 x 512 pixel can yield a carried photograph; a field of
// another size gets no reference layer.
constexpr size_t kPullFieldFloats = size_t{6} * 512 * 512;
constexpr size_t kSourceOnlyFieldFloats = size_t{10} * 512 * 512;

// Row-major product a * b, so b acts on a point first: Multiply(T, F) takes decoded pixels to the
// frame through F and then to the ROI through T.
Matrix Multiply(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    return r;
}

// The cv::Mat constructor only wraps the pointer; clone() gives the result its own storage, so a
// temporary matrix can be passed in.
cv::Mat MatOf(const Matrix& m) { return cv::Mat(3, 3, CV_64F, const_cast<double*>(m.data())).clone(); }

double NowMs() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return static_cast<double>(ns) / 1000000.0;
}

// The square 0..n x 0..n mapped through M, grown by 2 pixels and clipped to the frame.
cv::Rect ProjectedBounds(const Matrix& M, int n, int width, int height) {
    const float side = static_cast<float>(n);
    const std::vector<cv::Point2f> corners{{0.0f, 0.0f}, {side, 0.0f}, {side, side}, {0.0f, side}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(corners, mapped, MatOf(M));
    for (const cv::Point2f& p : mapped) {
        // One non-finite corner makes the whole projection unusable, so it counts as empty and
        // Unite falls back on the other square.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
    }
    const cv::Rect box = cv::boundingRect(mapped);
    const cv::Rect grown(box.x - 2, box.y - 2, box.width + 4, box.height + 4);
    const cv::Rect clipped = grown & cv::Rect(0, 0, width, height);
    if (clipped.width <= 0 || clipped.height <= 0) return {};
    return clipped;
}

// How much of the unsupported part of a partly supported pixel the photograph the pull field carries
// takes over from the plate. The pull's displacement belongs to the edit only where the support gives
// the edit the pixel: there the carried photograph replaces the plate, so a moved feature is not mixed
// with its unmoved self. Where the support is at most a half (the faint, blurred tail of the edit, or
// a background the decoder barely redraws) the pixel stays the plate's, and the share falls to 0
// smoothly, so the face meets the untouched frame without a seam and without a displaced copy of the
// plate around it.
float PulledPhotographShare(float support) {
    // Support up to 0.5 gives 0 and support 1 gives 1, with zero slope at both ends; 0.75 gives t
    // = 0.5 and a share of 0.25 * 2 = 0.5.
    const float t = std::clamp(2.0f * support - 1.0f, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

cv::Rect Unite(const cv::Rect& a, const cv::Rect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a | b;
}

bool ViewValid(const ViewLayout& v) { return ValidViewLayout(v); }

// Borrows the matrix memory, so the Mat must outlive the view. step is in bytes, the view's stride
// in floats; a sub-rectangle keeps the stride of its parent, for example 900 floats for a
// 100-pixel cut from a 300-pixel wide RGB layer.
MutableFloatImageView ViewOf(cv::Mat& m) {
    return {m.ptr<float>(0), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step[0] / sizeof(float))};
}

FloatImageView ConstViewOf(const cv::Mat& m, bool premultiplied = false) {
    return {m.ptr<float>(0), m.cols, m.rows, m.channels(), static_cast<int64_t>(m.step[0] / sizeof(float)),
            premultiplied};
}

Status Invalid(StatusCode code, const char* message) { return Status::Error(code, message); }

// The product of two masks through the caller's refinements; without them no mask can be combined.
cv::Mat CombinedMasks(const FaceCompositeRefinements* refinements, const cv::Mat& a, const cv::Mat& b) {
    // The empty Mat doubles as the failure signal: the callers test empty() and return
    // InvalidArgument instead of going on with an unrefined mask.
    return refinements != nullptr ? refinements->CombineMasks(a, b) : cv::Mat();
}

// Face layer memory of the compositing thread, kept from one composite to the next. A composite
// that starts on a thread whose memory is taken (a parallel loop's worker may pick up another
// render's work while it waits) uses memory of its own.
struct FaceLayerMemory {
    cv::Mat image;
    bool taken = false;
};

// One instance per thread, so `taken` needs no lock: it can only be found set by a composite
// nested inside another one on the same thread.
thread_local FaceLayerMemory tFaceLayer;

// Scoped hold on the thread's face layer. Memory() hands out the thread's image when the claim
// succeeded and otherwise a private Mat that belongs to the claim.
class FaceLayerClaim {
public:
    FaceLayerClaim() : claimed_(!tFaceLayer.taken) {
        if (claimed_) tFaceLayer.taken = true;
    }
    ~FaceLayerClaim() {
        // Only the holder clears the flag; a nested claim that fell back to its own Mat must not
        // release the layer the outer composite is still using.
        if (claimed_) tFaceLayer.taken = false;
    }
    FaceLayerClaim(const FaceLayerClaim&) = delete;
    FaceLayerClaim& operator=(const FaceLayerClaim&) = delete;

    cv::Mat& Memory() { return claimed_ ? tFaceLayer.image : own_; }

private:
    bool claimed_;
    cv::Mat own_;
};

}  // namespace

// Success does not imply that anything was blended: an ROI that is empty or misses the window
// returns early, with bounds at their reset value and the output untouched. Output pixels outside
// the blended rectangle are not written here either, so a caller that needs the plate there fills
// them itself. presentedLayer is filled only after a successful blend.
Status CompositeDecodedFace(const FaceCompositeRequest& request, WarpedMaskCache& maskCache,
                            FaceCompositeDiagnostics* diagnostics, PixelBounds* bounds) {
    if (bounds != nullptr) *bounds = PixelBounds{};
    if (diagnostics != nullptr) *diagnostics = FaceCompositeDiagnostics{};

    const FloatImageView& source = request.source;
    const MutableFloatImageView& output = request.output;
    const CompositeWindow& window = request.outputWindow;
    const bool viewsValid = source.data != nullptr && output.data != nullptr && source.width > 0 && source.height > 0 &&
                            (source.channels == 3 || source.channels == 4) && output.channels == source.channels &&
                            window.x0 >= 0 && window.x0 < window.x1 && window.x1 <= source.width && window.y0 >= 0 &&
                            window.y0 < window.y1 && window.y1 <= source.height &&
                            output.width == window.x1 - window.x0 && output.height == window.y1 - window.y0 &&
                            ViewValid(LayoutOf(source)) && ViewValid(LayoutOf(output));
    if (!viewsValid) return Invalid(StatusCode::InvalidLayout, "Composite image views are invalid.");

    const int n = request.decodedSize;
    if (n < 1) return Invalid(StatusCode::InvalidLayout, "Decoded face dimension is invalid.");
    const size_t payload = static_cast<size_t>(n) * static_cast<size_t>(n) * 3;
    // For n = 512 the payload is 786432 floats. Geometry-only requests skip the check, and an
    // empty payload passes when a warp field takes its place; a non-empty payload of the wrong
    // size fails even with a field.
    if (!request.geometryOnly && request.decoded.size() != payload &&
        !(request.decoded.empty() && !request.warpField.empty())) {
        return Invalid(StatusCode::InvalidLayout, "Decoded face payload has an invalid size.");
    }

    const PasteBackTransforms transforms = SourceAnchoredPasteBackTransforms(request.crop);
    // F starts at the 512-pixel scale of the crop and is rebuilt for any other decoded size, since
    // its input coordinates are decoded pixels. G below stays at 512 because the mask has that
    // size.
    Matrix F = transforms.decode.cropToImage;
    if (n != 512) {
        const Status status = DecodedCropToOriginalMatrix(transforms.decode, n, F);
        if (!status.ok()) return status;
    }
    const Matrix& G = transforms.mask.cropToImage;

    // Face and mask use separate matrices, so the ROI covers both squares; the layers below share
    // its size and origin.
    const cv::Rect roi =
        Unite(ProjectedBounds(F, n, source.width, source.height), ProjectedBounds(G, 512, source.width, source.height));
    if (roi.empty()) return Status::Success();
    const Matrix T{1, 0, -static_cast<double>(roi.x), 0, 1, -static_cast<double>(roi.y), 0, 0, 1};

    const DecodedWarpFilter filter =
        SelectDecodedWarpFilter(request.interactivePreview, request.uhdDetail, n, request.crop.extent);
    if (diagnostics != nullptr) diagnostics->decoded_filter = filter;

    try {
        // Face layer.
        const double warpStart = NowMs();
        // The face layer lives in memory of this thread that later composites reuse. Both warps write
        // every pixel of it (or fail); only the geometry-only form starts from black.
        const bool geometryOnly = request.geometryOnly;
        // Declared ahead of `face`, so it is destroyed after it, and inside the try, so that a
        // return or an exception gives the memory back.
        FaceLayerClaim faceMemory;
        faceMemory.Memory().create(roi.height, roi.width, CV_32FC3);
        cv::Mat face = faceMemory.Memory();
        if (geometryOnly) face.setTo(cv::Scalar::all(0));
        // Stays empty unless a carried photograph is wanted; reference.empty() later picks the way
        // the support is applied.
        cv::Mat reference;
        if (!geometryOnly) {
            MutableFloatImageView faceView = ViewOf(face);
            if (!request.warpField.empty()) {
                // Also a plain pull field: where the support owns a pixel but not wholly, the face is
                // blended toward the photograph it carries, not toward the plate where the unedited
                // feature stood.
                const bool wantReference = request.detailEditSupport != nullptr &&
                                           !request.detailEditSupport->empty() && request.photographicReference &&
                                           (request.warpField.size() == kPullFieldFloats ||
                                            request.warpField.size() == kSourceOnlyFieldFloats);
                MutableFloatImageView referenceView;
                if (wantReference) {
                    // Written whole by the warp, as the face layer is.
                    reference.create(roi.height, roi.width, CV_32FC3);
                    referenceView = ViewOf(reference);
                }
                const Status status = WarpOriginalSourceRoi(source, transforms.decode, roi.x, roi.y, request.warpField,
                                                            request.temporalCorrection, n, request.encoding, faceView,
                                                            request.detailCorrection,
                                                            wantReference ? &referenceView : nullptr, request.grain);
                if (!status.ok()) return status;
            } else {
                const FloatImageView decodedView{request.decoded.data(), n, n, 3, static_cast<int64_t>(n) * 3, false};
                const Status status =
                    WarpDecodedFaceRoi(decodedView, Multiply(T, F), request.registration, filter, faceView);
                if (!status.ok()) return status;
            }
            // Runs after either warp, and again on the reference with the same margin of 2 crop
            // pixels, so that both layers are extended alike before they are mixed pixel by pixel.
            Status status = CarryFaceAcrossFrameEdges(source, request.encoding, request.crop, request.registration,
                                                      roi.x, roi.y, faceView, 2.0);
            if (!status.ok()) return status;
            if (!reference.empty()) {
                status = CarryFaceAcrossFrameEdges(source, request.encoding, request.crop, request.registration, roi.x,
                                                   roi.y, ViewOf(reference), 2.0);
                if (!status.ok()) return status;
            }
        }
        if (diagnostics != nullptr) diagnostics->decoded_warp_ms = NowMs() - warpStart;

        // Paste-back mask, shared through the cache.
        WarpedMaskCacheKey key;
        // The key is made from the mask matrix, its size and the ROI, so composites with the same
        // geometry can share one warped mask whatever their other settings.
        Status status = MakeWarpedMaskCacheKey(G, 512, roi.x, roi.y, roi.width, roi.height, key);
        if (!status.ok()) return status;
        const Matrix maskToRoi = Multiply(T, G);
        double maskWarpMs = 0.0;
        const cv::Size roiSize = roi.size();
        // Fills a new snapshot. The warp returns a freshly allocated, continuous Mat, which is
        // what lets total() floats be copied from row 0 in one range. maskWarpMs stays 0 when this
        // does not run.
        auto warpMask = [&](WarpedMaskSnapshot& snapshot) {
            const double start = NowMs();
            const cv::Mat warped = WarpPasteBackMask(G, roi);
            snapshot.width = warped.cols;
            snapshot.height = warped.rows;
            snapshot.values.assign(warped.ptr<float>(0), warped.ptr<float>(0) + warped.total());
            maskWarpMs = NowMs() - start;
            return Status::Success();
        };
        std::shared_ptr<const WarpedMaskSnapshot> snapshot;
        bool hit = false;
        const double lookupStart = NowMs();
        status = maskCache.LookupOrCreate(key, warpMask, snapshot, &hit);
        const double lookupMs = NowMs() - lookupStart;
        if (diagnostics != nullptr) {
            diagnostics->mask_warp_ms = maskWarpMs;
            diagnostics->mask_cache_hit = hit;
            diagnostics->mask_lookup_ms = std::max(0.0, lookupMs - maskWarpMs);
        }
        if (!status.ok()) return status;

        const cv::Rect windowRect(window.x0, window.y0, window.x1 - window.x0, window.y1 - window.y0);
        const cv::Rect area = roi & windowRect;
        if (area.empty()) return Status::Success();

        // The snapshot is shared and read-only; every refinement below makes a new image.
        cv::Mat mask(roi.height, roi.width, CV_32FC1, const_cast<float*>(snapshot->values.data()));
        // Declared at this level because `mask` may point into its values until the blend; inside
        // the branch that fills it, the memory could go away too early.
        std::shared_ptr<const WarpedMaskSnapshot> combinedSnapshot;

        const cv::Mat* support = request.detailEditSupport;
        if (!geometryOnly && support != nullptr && !support->empty()) {
            if (support->rows != 512 || support->cols != 512 || support->type() != CV_32FC1 ||
                !cv::checkRange(*support)) {
                return Invalid(StatusCode::InvalidArgument, "Invalid detail edit support.");
            }
            // Same matrix and size as the paste-back mask, so the two line up pixel for pixel;
            // outside the 512 square the support is 0.
            auto warpSupport = [&]() {
                cv::Mat warped;
                cv::warpPerspective(*support, warped, MatOf(maskToRoi), roiSize, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                                    cv::Scalar(0));
                return warped;
            };
            if (!reference.empty()) {
                // A partly supported pixel is the face over the carried photograph where the edit owns
                // it, over the plate where it does not, and a smooth mix of the two in between:
                // s f + (1 - s) (rho r + (1 - rho) plate), written as a face and a mask.
                const cv::Mat warped = warpSupport();
                // Cloned because `mask` still points at the shared snapshot and the loop below
                // writes into the result.
                cv::Mat combined = mask.clone();
                cv::parallel_for_(cv::Range(0, roi.height), [&](const cv::Range& range) {
                    for (int y = range.start; y < range.end; ++y) {
                        const float* s = warped.ptr<float>(y);
                        float* m = combined.ptr<float>(y);
                        float* f = face.ptr<float>(y);
                        const float* r = reference.ptr<float>(y);
                        for (int x = 0; x < roi.width; ++x) {
                            if (s[x] <= 0.0f) {
                                m[x] = 0.0f;
                            } else if (s[x] < 1.0f) {
                                // With s = 0.75, rho is 0.5, kept 0.125 and share 0.875: the face
                                // becomes (0.75 f + 0.125 r) / 0.875 and the mask is scaled by
                                // 0.875, so under a full mask the mix is 0.75 f + 0.125 r + 0.125
                                // plate. Up to s = 0.5 nothing is kept and only the mask changes.
                                // share cannot be 0 here because s is above 0.
                                const float rho = PulledPhotographShare(s[x]);
                                const float kept = (1.0f - s[x]) * rho;
                                const float share = s[x] + kept;
                                for (int k = 0; k < 3; ++k) {
                                    f[x * 3 + k] = (s[x] * f[x * 3 + k] + kept * r[x * 3 + k]) / share;
                                }
                                m[x] *= share;
                            }
                        }
                    }
                });
                mask = combined;
            } else if (request.detailSupportIdentity != 0) {
                // The same geometry plus the identity of the support. The identity has to change
                // whenever the support's pixels change, or the product made with the older support
                // can come back from the cache.
                WarpedMaskCacheKey combinedKey = key;
                combinedKey.tag = request.detailSupportIdentity;
                auto combine = [&](WarpedMaskSnapshot& out) {
                    cv::Mat combined = CombinedMasks(request.refinements, mask, warpSupport());
                    if (combined.empty()) {
                        return Invalid(StatusCode::InvalidArgument, "Cannot combine detail edit support.");
                    }
                    if (!combined.isContinuous()) combined = combined.clone();
                    out.width = combined.cols;
                    out.height = combined.rows;
                    out.values.assign(combined.ptr<float>(0), combined.ptr<float>(0) + combined.total());
                    return Status::Success();
                };
                status = maskCache.LookupOrCreate(combinedKey, combine, combinedSnapshot, nullptr);
                if (!status.ok()) return status;
                mask = cv::Mat(roi.height, roi.width, CV_32FC1, const_cast<float*>(combinedSnapshot->values.data()));
            } else {
                cv::Mat combined = CombinedMasks(request.refinements, mask, warpSupport());
                if (combined.empty())
                    return Invalid(StatusCode::InvalidArgument, "Cannot combine detail edit support.");
                mask = combined;
            }
        }

        const FaceRegionMaskSettings& region = request.regionMask;
        if (region.mode != 0 && region.output != 1) {
            FaceRegionMask regionMask;
            status = BuildFaceRegionMask(region, request.landmarks, request.crop, regionMask,
                                         request.generatedLandmarks, request.regionTemporal);
            if (!status.ok()) return status;
            cv::Mat warpedRegion;
            status =
                WarpFaceRegionMask(regionMask, MatOf(Multiply(T, request.crop.cropToImage)), roiSize, warpedRegion);
            if (!status.ok()) return status;
            cv::Mat combined = CombinedMasks(request.refinements, mask, warpedRegion);
            if (combined.empty()) return Invalid(StatusCode::InvalidArgument, "Cannot combine face region mask.");
            mask = combined;
        }

        // Velocity of any other length means no motion blur and is no error; missing refinements
        // are an error once blur is due.
        if (!geometryOnly && !request.uhdDetail && request.motionBlur > 0.0 &&
            request.velocity.size() == kCompositeVelocityFloats) {
            if (request.refinements == nullptr) {
                return Invalid(StatusCode::InvalidArgument, "Cannot blur the face layer along the motion.");
            }
            cv::Mat layer(roiSize, CV_32FC4);
            cv::Mat velocity(roiSize, CV_32FC2);
            const Matrix& toCrop = request.crop.imageToCrop;
            const Matrix& toImage = request.crop.cropToImage;
            const float* field = request.velocity.data();
            cv::parallel_for_(cv::Range(0, roi.height), [&](const cv::Range& range) {
                for (int i = range.start; i < range.end; ++i) {
                    const float* f = face.ptr<float>(i);
                    const float* m = mask.ptr<float>(i);
                    float* l = layer.ptr<float>(i);
                    cv::Vec2f* v = velocity.ptr<cv::Vec2f>(i);
                    for (int j = 0; j < roi.width; ++j) {
                        // Premultiplied by the mask, so that face pixels with little or no weight
                        // add little or no colour when the blur mixes neighbours.
                        for (int k = 0; k < 3; ++k) l[j * 4 + k] = f[j * 3 + k] * m[j];
                        l[j * 4 + 3] = m[j];
                        const double X = roi.x + j;
                        const double Y = roi.y + i;
                        const double w = toCrop[6] * X + toCrop[7] * Y + toCrop[8];
                        const double cx = (toCrop[0] * X + toCrop[1] * Y + toCrop[2]) / w;
                        const double cy = (toCrop[3] * X + toCrop[4] * Y + toCrop[5]) / w;
                        float vx = 0.0f;
                        float vy = 0.0f;
                        // Outside the crop the velocity is 0. The comparisons also fail for NaN
                        // and infinity, so a zero w cannot lead to an index.
                        if (cx >= 0.0 && cx <= 511.0 && cy >= 0.0 && cy <= 511.0) {
                            const int x0 = static_cast<int>(cx);
                            const int y0 = static_cast<int>(cy);
                            const int x1 = std::min(x0, 510) + 1;
                            const int y1 = std::min(y0, 510) + 1;
                            const float fx = static_cast<float>(cx) - static_cast<float>(x0);
                            const float fy = static_cast<float>(cy) - static_cast<float>(y0);
                            auto at = [&](int x, int y, int c) {
                                return field[(static_cast<size_t>(y) * 512 + x) * 2 + c];
                            };
                            float sample[2];
                            for (int c = 0; c < 2; ++c) {
                                sample[c] = (1.0f - fy) * ((1.0f - fx) * at(x0, y0, c) + fx * at(x1, y0, c)) +
                                            fy * ((1.0f - fx) * at(x0, y1, c) + fx * at(x1, y1, c));
                            }
                            // A velocity is a difference between points, so only the linear 2 x 2
                            // part of the matrix applies: in an unrotated crop whose pixels span 2
                            // frame pixels, (1, 0) becomes (2, 0).
                            vx = static_cast<float>(toImage[0] * sample[0] + toImage[1] * sample[1]);
                            vy = static_cast<float>(toImage[3] * sample[0] + toImage[4] * sample[1]);
                        }
                        v[j] = cv::Vec2f(vx, vy);
                    }
                }
            });
            cv::Mat blurred;
            status = request.refinements->BlurAlongVelocity(layer, velocity, request.motionBlur, blurred);
            if (!status.ok()) return status;
            cv::Mat blurredMask(roiSize, CV_32FC1);
            for (int i = 0; i < roi.height; ++i) {
                const float* b = blurred.ptr<float>(i);
                float* m = blurredMask.ptr<float>(i);
                float* f = face.ptr<float>(i);
                for (int j = 0; j < roi.width; ++j) {
                    const float alpha = b[j * 4 + 3];
                    m[j] = std::clamp(alpha, 0.0f, 1.0f);
                    // Dividing by the unclamped alpha undoes the premultiplication exactly as the
                    // blur left it: 0.4 at alpha 0.5 gives 0.8. Near alpha 0 the division is
                    // skipped and the old colour stays under a mask of almost 0.
                    if (alpha > 1e-6f) {
                        for (int k = 0; k < 3; ++k) f[j * 3 + k] = b[j * 4 + k] / alpha;
                    }
                }
            }
            mask = blurredMask;
        }

        // Blend the overlap of the ROI and the output window.
        const double blendStart = NowMs();
        const int channels = source.channels;
        // Both views start at the same frame pixel: the plate is offset by `area` itself, the
        // output by `area` less the window origin. For area.x = 120 and window.x0 = 100 these are
        // columns 120 and 20.
        const FloatImageView plateView{
            source.data + static_cast<int64_t>(area.y) * source.rowStride + static_cast<int64_t>(area.x) * channels,
            area.width,
            area.height,
            channels,
            source.rowStride,
            source.premultiplied};
        const cv::Rect inRoi(area.x - roi.x, area.y - roi.y, area.width, area.height);
        const cv::Mat faceArea = face(inRoi);
        const cv::Mat maskArea = mask(inRoi);
        const MutableFloatImageView outputView{output.data +
                                                   static_cast<int64_t>(area.y - window.y0) * output.rowStride +
                                                   static_cast<int64_t>(area.x - window.x0) * channels,
                                               area.width, area.height, channels, output.rowStride};
        WarpedPasteBackBlendOptions options;
        options.amount = geometryOnly ? 0.0 : request.amount;
        options.encoding = request.encoding;
        options.serial = false;
        options.maskOverlay = request.maskOverlay && region.mode != 0;
        status = BlendWarpedPasteBackRoi(plateView, ConstViewOf(faceArea), ConstViewOf(maskArea), outputView, options,
                                         nullptr);
        if (diagnostics != nullptr) diagnostics->blend_ms = NowMs() - blendStart;
        if (!status.ok()) return status;

        if (bounds != nullptr) *bounds = PixelBounds{area.x, area.y, area.x + area.width, area.y + area.height};
        if (request.presentedLayer != nullptr) {
            PresentedCompositeLayer& layer = *request.presentedLayer;
            layer.x1 = area.x;
            layer.y1 = area.y;
            layer.x2 = area.x + area.width;
            layer.y2 = area.y + area.height;
            const size_t pixels = static_cast<size_t>(area.width) * static_cast<size_t>(area.height);
            layer.weights.resize(pixels);
            layer.colours.resize(pixels * 3);
            const float amount = geometryOnly ? 0.0f : static_cast<float>(request.amount);
            size_t index = 0;
            for (int y = 0; y < area.height; ++y) {
                const float* m = maskArea.ptr<float>(y);
                const float* f = faceArea.ptr<float>(y);
                for (int x = 0; x < area.width; ++x, ++index) {
                    // The weight already contains the amount, and the colour contains the weight:
                    // mask 0.5 and amount 0.8 give weight 0.4, and a colour of 0.5 is stored as
                    // 0.2. The values come from the face and mask layers, so the mask overlay does
                    // not show up in them.
                    const float weight = std::clamp(m[x], 0.0f, 1.0f) * amount;
                    layer.weights[index] = weight;
                    for (int k = 0; k < 3; ++k) layer.colours[index * 3 + k] = f[x * 3 + k] * weight;
                }
            }
        }
        return Status::Success();
    } catch (const std::bad_alloc&) {
        // bad_alloc is caught ahead of its base std::exception to keep its own status; OpenCV
        // errors also derive from std::exception and end up as Internal.
        return Status::Error(StatusCode::OutOfMemory, "Decoded face compositing ran out of memory.");
    } catch (const std::exception& error) {
        return Status::Error(StatusCode::Internal, std::string("Decoded face compositing failed: ") + error.what());
    }
}

// Pixel (0, 0) of the result is frame pixel (window.x, window.y). The matrix is the forward one,
// crop to window, and warpPerspective inverts it itself. CompositeDecodedFace fills its cached
// snapshot through this function, so a change here changes the composite too.
cv::Mat WarpPasteBackMask(const std::array<double, 9>& cropToImage, const cv::Rect& window) {
    const Matrix T{1, 0, -static_cast<double>(window.x), 0, 1, -static_cast<double>(window.y), 0, 0, 1};
    const cv::Mat mask512(512, 512, CV_32FC1, const_cast<float*>(LivePortraitPasteBackMask512().data()));
    cv::Mat warped;
    cv::warpPerspective(mask512, warped, MatOf(Multiply(T, cropToImage)), window.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(0));
    return warped;
}

}  // namespace velmora::native
