/*
 * Draws a translucent two-line panel over the viewer while the effect instance reports that rights
 * approval is needed or that temporal processing is running. On each draw the painter asks the
 * instance for its state, fits the panel to the reported rectangle and sends one background quad
 * plus text spans to the sink. The text is rasterised with OpenCV once per note and reused. The
 * painter remembers what it last logged, so repeated redraws write a log line only on a change.
 * The interact is attached to the effect during describe.
 */
#include "plugin/TemporalProcessingOverlayInternal.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "diagnostics/DiagnosticLog.h"

namespace velmora {

namespace {

// Divides the room available in each direction, so the panel takes at most about 91% of the
// rectangle's width or height.
constexpr double kPanelMargin = 1.1;
constexpr double kPanelCentreHeight = 0.74;
constexpr float kPanelAlpha = 0.78f;
constexpr double kTextScale = 0.52;
constexpr int kTextThickness = 1;
constexpr int kFirstBaselineRow = 29;
constexpr int kSecondBaselineRow = 49;

bool Finite(double value) noexcept { return std::isfinite(value); }

// The interact the host creates for each viewer. It never consumes pen or key events.
class TemporalProcessingOverlay final : public OFX::OverlayInteract {
public:
    // The cast gives null for an effect that does not implement TemporalOverlaySource, and the
    // painter then draws nothing. The pointer is borrowed and never deleted here.
    TemporalProcessingOverlay(OfxInteractHandle handle, OFX::ImageEffect* effect)
        : OFX::OverlayInteract(handle), instance_(dynamic_cast<TemporalOverlaySource*>(effect)) {}

    bool draw(const OFX::DrawArgs& args) override {
        return painter_.Draw(instance_, args.time, args.pixelScale, platform::CurrentOverlaySink());
    }

private:
    TemporalOverlaySource* instance_;
    TemporalOverlayPainter painter_;
};

class TemporalOverlayDescriptor final
    : public OFX::DefaultEffectOverlayDescriptor<TemporalOverlayDescriptor, TemporalProcessingOverlay> {};

}  // namespace

// Rasterises both lines on an 8-bit canvas and cuts each row into horizontal runs of equal
// coverage, so the text can be drawn as rectangles without a font or texture. A width of zero or
// less gives no spans.
std::vector<platform::OverlayTextSpan> MakeTextSpans(int32_t width, std::string_view firstLine,
                                                     std::string_view secondLine) {
    std::vector<platform::OverlayTextSpan> spans;
    if (width <= 0) return spans;
    cv::Mat canvas(kOverlayCanvasHeight, width, CV_8UC1, cv::Scalar(0));
    const std::string lines[2] = {std::string(firstLine), std::string(secondLine)};
    const int baselines[2] = {kFirstBaselineRow, kSecondBaselineRow};
    for (int i = 0; i < 2; ++i) {
        int baseline = 0;
        const cv::Size size =
            cv::getTextSize(lines[i], cv::FONT_HERSHEY_SIMPLEX, kTextScale, kTextThickness, &baseline);
        const int column = (width - size.width) / 2;  // truncates towards zero, as the layout expects
        cv::putText(canvas, lines[i], cv::Point(column, baselines[i]), cv::FONT_HERSHEY_SIMPLEX, kTextScale,
                    cv::Scalar(255), kTextThickness, cv::LINE_AA, false);
    }
    for (int row = 0; row < kOverlayCanvasHeight; ++row) {
        const uint8_t* pixels = canvas.ptr<uint8_t>(row);
        // OpenCV counts rows from the top while the panel's y grows upwards, so row 0 becomes the
        // highest y.
        const int32_t y = kOverlayCanvasHeight - 1 - row;
        int column = 0;
        while (column < width) {
            const uint8_t value = pixels[column];
            int end = column + 1;
            while (end < width && pixels[end] == value) ++end;
            // Empty runs are skipped. A row of 0, 0, 255, 255, 128 gives a span at column 2 of
            // length 2 with alpha 1.0, and one at column 4 of length 1 with alpha about 0.5.
            if (value != 0) {
                spans.push_back(platform::OverlayTextSpan{column, y, end - column, static_cast<float>(value) / 255.0f});
            }
            column = end;
        }
    }
    return spans;
}

// Each note's spans are built on first use and live until the program ends, so the returned
// reference stays valid; the language makes this first initialisation thread-safe.
const std::vector<platform::OverlayTextSpan>& TextSpans(OverlayNote note) {
    if (note == OverlayNote::Rights) {
        static const std::vector<platform::OverlayTextSpan> rights =
            MakeTextSpans(kRightsNoteWidth, "RIGHTS APPROVAL REQUIRED", "OPEN RIGHTS NOTICE IN THE INSPECTOR");
        return rights;
    }
    static const std::vector<platform::OverlayTextSpan> processing =
        MakeTextSpans(kProcessingNoteWidth, "PROCESSING...", "CALCULATING TEMPORAL DETAIL");
    return processing;
}

std::optional<OverlayPlacement> PlaceOverlayPanel(const std::array<double, 4>& rect, int32_t canvasWidth,
                                                  OfxPointD pixelScale) noexcept {
    const double x1 = rect[0];
    const double y1 = rect[1];
    const double x2 = rect[2];
    const double y2 = rect[3];
    // Comparisons are written as negations so that empty and inverted rectangles are refused
    // together, before anything is divided.
    if (!Finite(x1) || !Finite(y1) || !Finite(x2) || !Finite(y2) || !(x2 > x1) || !(y2 > y1)) return std::nullopt;
    if (!Finite(pixelScale.x) || !Finite(pixelScale.y) || !(pixelScale.x > 0.0) || !(pixelScale.y > 0.0)) {
        return std::nullopt;
    }
    const double width = static_cast<double>(canvasWidth);
    const double height = static_cast<double>(kOverlayCanvasHeight);
    // The tighter direction decides, and the cap of 1.0 keeps the panel from growing beyond its
    // canvas size. With pixel scale 1, a canvas 400 wide in a rectangle 220 wide gives 220 / 440 =
    // 0.5, if the height allows that much.
    const double k = std::min((y2 - y1) / (height * pixelScale.y * kPanelMargin),
                              std::min((x2 - x1) / (width * pixelScale.x * kPanelMargin), 1.0));
    // Finite inputs can still fail here: a huge pixel scale overflows the divisor and k becomes 0.
    if (!Finite(k) || !(k > 0.0)) return std::nullopt;
    OverlayPlacement placement;
    placement.k = k;
    placement.scale = Point2d{pixelScale.x * k, pixelScale.y * k};
    // The panel is centred horizontally, but its middle sits at 74% of the rectangle's height: 740
    // for y from 0 to 1000.
    placement.origin = Point2d{(x1 + x2 - placement.scale.x * width) / 2.0,
                               (y2 - y1) * kPanelCentreHeight + y1 - placement.scale.y * height / 2.0};
    return placement;
}

TemporalOverlayPainter::TemporalOverlayPainter(OverlayLogFunction log) : log_(std::move(log)) {}

void TemporalOverlayPainter::Log(std::string_view line) const {
    if (log_) {
        log_(line);
    } else {
        WriteDiagnosticLogLine(line);
    }
}

bool TemporalOverlayPainter::Draw(TemporalOverlaySource* source, double time, OfxPointD pixelScale,
                                  platform::OverlayDrawingSink* sink) {
    if (source == nullptr) return false;

    std::array<double, 4> rightsRect{0.0, 0.0, 0.0, 0.0};
    // Rights take precedence: the processing snapshot is not even requested then, and the token
    // stays 0. A snapshot id of 0 means there is nothing to show.
    const bool rights = source->rightsApprovalOverlayBounds(time, rightsRect);
    TemporalProcessingSnapshot snapshot;
    if (!rights) snapshot = source->temporalProcessingSnapshot(time);
    const uint64_t token = rights ? 0 : snapshot.id;

    if (rights != lastLoggedRights_) {
        Log(std::string("viewer rights overlay visible=") + (rights ? "true" : "false"));
        lastLoggedRights_ = rights;
    }
    if (!rights && token == 0) {
        // The hidden line is written only if a processing panel was drawn and logged before, so
        // idle redraws stay silent.
        if (lastShownToken_ != 0) Log("viewer temporal overlay visible=false");
        lastShownToken_ = 0;
        return false;
    }

    const OverlayNote note = rights ? OverlayNote::Rights : OverlayNote::Processing;
    const int32_t width = rights ? kRightsNoteWidth : kProcessingNoteWidth;
    const std::array<double, 4>& rect = rights ? rightsRect : snapshot.region;
    const std::optional<OverlayPlacement> placement = PlaceOverlayPanel(rect, width, pixelScale);
    // Leaves lastShownToken_ untouched, so the visible line for a new token waits until a panel is
    // really drawn.
    if (!placement || sink == nullptr) return false;

    const std::vector<platform::OverlayTextSpan>& spans = TextSpans(note);
    const Point2d origin = placement->origin;
    const Point2d scale = placement->scale;
    auto at = [&](double u, double v) { return Point2d{origin.x + scale.x * u, origin.y + scale.y * v}; };

    // The background goes first because the text must blend over it; both belong between
    // BeginQuads and EndQuads.
    sink->BeginQuads();
    platform::OverlayQuad panel;
    panel.corners = {at(0.0, 0.0), at(width, 0.0), at(width, kOverlayCanvasHeight), at(0.0, kOverlayCanvasHeight)};
    panel.colour = platform::OverlayColour{0.0f, 0.0f, 0.0f, kPanelAlpha};
    sink->Quad(panel);
    platform::DrawTextSpans(*sink, spans, origin, scale, 1.0f, 1.0f, 1.0f);
    sink->EndQuads();

    if (note == OverlayNote::Processing) {
        if (token != lastShownToken_) {
            Log("viewer temporal overlay visible=true token=" + std::to_string(token));
            lastShownToken_ = token;
        }
    } else {
        // Forgetting the token makes the same processing run log as visible again once the rights
        // note has gone.
        lastShownToken_ = 0;
    }
    return true;
}

void ConfigureTemporalProcessingOverlay(OFX::ImageEffectDescriptor& descriptor) {
    auto overlay = std::make_unique<TemporalOverlayDescriptor>();
    // Has to be fetched before release() below, which leaves the unique_ptr null.
    OfxPluginEntryPoint* entry = overlay->getMainEntry();
    const OFX::ImageEffectHostDescription* host = OFX::getImageEffectHostDescription();
    const bool supportsOverlays = host != nullptr && host->supportsOverlays;
    try {
        descriptor.setOverlayInteractDescriptor(overlay.release());
    } catch (const std::exception& error) {
        // A host that does not know the interact properties refuses them; the overlay is then
        // simply not offered. Anything else is a real failure of describe.
        const std::string_view what = error.what();
        if (what != kOfxImageEffectPluginPropOverlayInteractV1 && what != kOfxImageEffectPluginPropOverlayInteractV2) {
            throw;
        }
    }
    // Must follow the descriptor call, which may have filled the V2 property: V2 is cleared and
    // the entry point offered through V1 alone. The false argument tolerates a host that refuses
    // V2.
    if (supportsOverlays) {
        descriptor.getPropertySet().propSetPointer(kOfxImageEffectPluginPropOverlayInteractV2, nullptr, 0, false);
        descriptor.getPropertySet().propSetPointer(kOfxImageEffectPluginPropOverlayInteractV1,
                                                   reinterpret_cast<void*>(entry));
    }
}

}  // namespace velmora
