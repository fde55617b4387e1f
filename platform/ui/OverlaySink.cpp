/*
 * Turns text spans into quads, records what a sink receives, and switches the process-wide current
 * sink. The recorder is either open or closed, and calls out of order only raise its fault count.
 * Scoped sinks each restore the pointer they replaced, so they must end in reverse order of
 * creation.
 */
#include "platform/ui/OverlaySink.h"

#include "platform/ui/ProcessUiServicesInternal.h"

namespace velmora::platform {

void DrawTextSpans(OverlayDrawingSink& sink, const std::vector<OverlayTextSpan>& spans, Point2d origin, Point2d scale,
                   float red, float green, float blue) {
    for (const OverlayTextSpan& span : spans) {
        const double left = origin.x + scale.x * span.x;
        // With origin 100, scale 2, x 3 and length 4, the quad runs from 106 to 114.
        const double right = origin.x + scale.x * (span.x + span.length);
        const double bottom = origin.y + scale.y * span.y;
        const double top = origin.y + scale.y * (span.y + 1);
        OverlayQuad quad;
        quad.corners = {Point2d{left, bottom}, Point2d{right, bottom}, Point2d{right, top}, Point2d{left, top}};
        quad.colour = OverlayColour{red, green, blue, span.alpha};
        sink.Quad(quad);
    }
}

void RecordingOverlaySink::BeginQuads() {
    if (open_) {
        ++unbatchedQuads_;  // a batch inside a batch is as wrong as a quad outside one
        return;
    }
    open_ = true;
    batches_.emplace_back();
}

void RecordingOverlaySink::Quad(const OverlayQuad& quad) {
    if (!open_) {
        ++unbatchedQuads_;
        return;
    }
    batches_.back().push_back(quad);
}

void RecordingOverlaySink::EndQuads() {
    if (!open_) {
        ++unbatchedQuads_;
        return;
    }
    open_ = false;
}

// Also closes an open batch, so a quad that follows without a new BeginQuads counts as a fault.
void RecordingOverlaySink::Clear() {
    batches_.clear();
    open_ = false;
    unbatchedQuads_ = 0;
}

OverlayDrawingSink* CurrentOverlaySink() noexcept { return ProcessUiServices().overlaySink.load(); }

// The exchange reads the old sink and sets the new one in a single atomic step.
ScopedOverlaySink::ScopedOverlaySink(OverlayDrawingSink& sink)
    : previous_(ProcessUiServices().overlaySink.exchange(&sink)) {}

ScopedOverlaySink::~ScopedOverlaySink() { ProcessUiServices().overlaySink.store(previous_); }

}  // namespace velmora::platform
