#pragma once

// The viewer banner of the effect: a small dark panel with two lines of white text, drawn through
// the effect's overlay interact. It shows either the processing note ("PROCESSING..." /
// "CALCULATING TEMPORAL DETAIL") while temporal work for the frame on screen has been running for
// a while, or the rights note ("RIGHTS APPROVAL REQUIRED" / "OPEN RIGHTS NOTICE IN THE
// INSPECTOR") while the instance has no approved certification; the rights note wins.
//
// The text is rasterised once per process with the Hershey simplex font into runs of equal
// coverage and drawn every time as untextured quads into the viewer's overlay sink, so drawing
// needs neither a texture nor a font.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ofx/OfxSupport.h"
#include "platform/ui/OverlaySink.h"

namespace velmora {

// What the instance reports about temporal work on screen: id 0 means nothing to show; the region
// is x1, y1, x2, y2 in canonical coordinates.
struct TemporalProcessingSnapshot {
    uint64_t id = 0;
    std::array<double, 4> region{};
};

// What the overlay asks of the effect instance it is bound to. The effect instance class derives
// publicly from this so that the overlay can find it behind the OFX effect it is bound to. Both
// queries run on the host's UI thread and must not throw.
class TemporalOverlaySource {
public:
    virtual ~TemporalOverlaySource() = default;
    // Whether the rights note must be drawn; fills `bounds` with the rectangle to draw it in.
    virtual bool rightsApprovalOverlayBounds(double time, std::array<double, 4>& bounds) = 0;
    // The temporal work item to show for the time (id 0: none) and the rectangle of its frame.
    virtual TemporalProcessingSnapshot temporalProcessingSnapshot(std::optional<double> time) const = 0;
};

enum class OverlayNote : int32_t {
    Processing = 0,
    Rights = 1,
};

inline constexpr int32_t kOverlayCanvasHeight = 68;
inline constexpr int32_t kProcessingNoteWidth = 320;
inline constexpr int32_t kRightsNoteWidth = 420;

// Rasterises two lines into a W x 68 canvas and returns its runs of equal non-zero coverage, row
// by row from the top (y = 67) down, left to right; y counts upward from the bottom row.
std::vector<platform::OverlayTextSpan> MakeTextSpans(int32_t width, std::string_view firstLine,
                                                     std::string_view secondLine);

// The note's span list, built on first use and kept for the life of the process.
const std::vector<platform::OverlayTextSpan>& TextSpans(OverlayNote note);

using OverlayLogFunction = std::function<void(std::string_view)>;

// The drawing state of one viewer overlay: which processing token it last showed and which rights
// answer it last logged, so that each visibility change is logged once.
class TemporalOverlayPainter {
public:
    // An empty log function writes to the diagnostic log.
    explicit TemporalOverlayPainter(OverlayLogFunction log = {});

    // Draws the note the source asks for into the sink; true when something was drawn. A null
    // source draws nothing; a null sink draws nothing and changes no state.
    bool Draw(TemporalOverlaySource* source, double time, OfxPointD pixelScale, platform::OverlayDrawingSink* sink);

    uint64_t LastShownToken() const noexcept { return lastShownToken_; }
    bool LastLoggedRightsNote() const noexcept { return lastLoggedRights_; }

private:
    void Log(std::string_view line) const;

    OverlayLogFunction log_;
    uint64_t lastShownToken_ = 0;
    bool lastLoggedRights_ = false;
};

// Panel placement inside a rectangle: canvas units per pixel scale k, canvas origin and the
// canonical units per canvas unit. Empty when the rectangle, the pixel scale or k is unusable.
struct OverlayPlacement {
    double k = 0.0;
    Point2d origin{};
    Point2d scale{};
};
std::optional<OverlayPlacement> PlaceOverlayPanel(const std::array<double, 4>& rect, int32_t canvasWidth,
                                                  OfxPointD pixelScale) noexcept;

// Hands the overlay interact to the effect descriptor (the describe action calls this). On a host
// with overlays the overlay is offered through the version-1 interact entry only.
void ConfigureTemporalProcessingOverlay(OFX::ImageEffectDescriptor& descriptor);

}  // namespace velmora
