/*
 * Tests the viewer overlay in stages: text turned into spans, the panel fitted into a rectangle,
 * and the quads and log lines a painter produces. The last stage repeats the drawing through a
 * probe plug-in loaded into a host object, so the overlay's registration and its link to the
 * effect are exercised too. A FakeSource supplies the answers in both drawing stages. The host
 * tests reach it through a global, because the effect is created by a factory that receives no
 * test data. That global must therefore be set before an overlay asks, and must outlive the host.
 */
#include "plugin/TemporalProcessingOverlayInternal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "host/internal/Host.h"
#include "platform/ofx/OfxSupportPrivateInternal.h"
#include "platform/ui/OverlaySink.h"

namespace velmora {
namespace {

// Also the starting value of FakeSource::lastRightsTime, where std::isnan then means that the
// question was never asked.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Text spans ---------------------------------------------------------------------------------

// The canvas the spans describe, row 0 at the top.
cv::Mat CanvasFromSpans(const std::vector<platform::OverlayTextSpan>& spans, int width) {
    // Span y grows upward while image rows grow downward, so the row is mirrored: with a height of
    // 68, y = 67 lands in row 0 and y = 0 in row 67.
    cv::Mat canvas(kOverlayCanvasHeight, width, CV_8UC1, cv::Scalar(0));
    for (const platform::OverlayTextSpan& span : spans) {
        const int row = kOverlayCanvasHeight - 1 - span.y;
        for (int x = span.x; x < span.x + span.length; ++x) {
            // Rounding recovers the original byte: a coverage stored as n / 255 in a float can
            // come back a hair below n, and truncation would then give n - 1. at() checks its
            // indices only in debug builds, so the spans must already be known to lie inside the
            // canvas.
            canvas.at<uint8_t>(row, x) = static_cast<uint8_t>(std::lround(span.alpha * 255.0f));
        }
    }
    return canvas;
}

// The order and range checks come first because they stop the test before CanvasFromSpans would
// index with a bad span.
TEST(OverlayTextSpans, EncodeTheCentredTwoLineTextAsMaximalRunsFromTheTopRowDown) {
    const int width = 320;
    const std::vector<platform::OverlayTextSpan> spans =
        MakeTextSpans(width, "PROCESSING...", "CALCULATING TEMPORAL DETAIL");
    // front() and back() are read further down and need at least one span.
    ASSERT_FALSE(spans.empty());

    // Order: rows from the top (y = 67) downwards, left to right; runs are maximal.
    for (size_t i = 0; i < spans.size(); ++i) {
        const platform::OverlayTextSpan& span = spans[i];
        ASSERT_GE(span.x, 0);
        ASSERT_GT(span.length, 0);
        ASSERT_LE(span.x + span.length, width);
        ASSERT_GE(span.y, 0);
        ASSERT_LT(span.y, kOverlayCanvasHeight);
        ASSERT_GT(span.alpha, 0.0f);
        ASSERT_LE(span.alpha, 1.0f);
        if (i == 0) continue;
        const platform::OverlayTextSpan& previous = spans[i - 1];
        // Equal rows are allowed here, since one row usually holds several runs; the horizontal
        // order is then checked below.
        ASSERT_GE(previous.y, span.y);
        if (previous.y == span.y) {
            // A run may start where the previous one ends but not before it: after x = 10 with
            // length 3, the next run on that row starts at 13 or later.
            ASSERT_GE(span.x, previous.x + previous.length);
            if (span.x == previous.x + previous.length) {
                // Two touching runs with the same alpha would be one run cut in two, so at a
                // shared edge the alpha has to change.
                ASSERT_NE(span.alpha, previous.alpha) << "run split at " << i;
            }
        }
    }

    // The same text drawn straight into a canvas, with the layout written out.
    cv::Mat expected(kOverlayCanvasHeight, width, CV_8UC1, cv::Scalar(0));
    // getTextSize reports the baseline through this argument; the layout needs just the widths.
    int baseline = 0;
    const cv::Size first = cv::getTextSize("PROCESSING...", cv::FONT_HERSHEY_SIMPLEX, 0.52, 1, &baseline);
    const cv::Size second =
        cv::getTextSize("CALCULATING TEMPORAL DETAIL", cv::FONT_HERSHEY_SIMPLEX, 0.52, 1, &baseline);
    // putText takes the left end of the text's baseline, counted in rows from the top. Row 29 is
    // therefore y = 67 - 29 = 38 in span coordinates. The integer division matters as well:
    // rounding an odd remainder the other way would shift the line by a column and fail the exact
    // comparison.
    cv::putText(expected, "PROCESSING...", cv::Point((width - first.width) / 2, 29), cv::FONT_HERSHEY_SIMPLEX, 0.52,
                cv::Scalar(255), 1, cv::LINE_AA);
    cv::putText(expected, "CALCULATING TEMPORAL DETAIL", cv::Point((width - second.width) / 2, 49),
                cv::FONT_HERSHEY_SIMPLEX, 0.52, cv::Scalar(255), 1, cv::LINE_AA);
    // Compares every pixel, so a missing run, an extra run or an alpha that is off by one step all
    // fail.
    EXPECT_EQ(cv::countNonZero(expected != CanvasFromSpans(spans, width)), 0);

    // The first line sits above the second: with y upward, the highest span row belongs to it.
    EXPECT_GT(spans.front().y, 67 - 29 - 2);
    // The second baseline is at y = 67 - 49 = 18; the bound of 26 puts the last span near or below
    // that baseline, well under the first line's 38.
    EXPECT_LT(spans.back().y, 67 - 49 + 8);
}

// Comparing addresses shows that a repeated call returns the same stored vector instead of a
// rebuilt one. The contents are then compared with a fresh MakeTextSpans call, which pins down the
// width and both lines of each note.
TEST(OverlayTextSpans, EachNoteIsBuiltOnceWithItsOwnWidthAndLines) {
    const std::vector<platform::OverlayTextSpan>& rights = TextSpans(OverlayNote::Rights);
    const std::vector<platform::OverlayTextSpan>& processing = TextSpans(OverlayNote::Processing);
    EXPECT_EQ(&rights, &TextSpans(OverlayNote::Rights));
    EXPECT_EQ(&processing, &TextSpans(OverlayNote::Processing));
    EXPECT_EQ(&processing, &TextSpans(static_cast<OverlayNote>(7)));  // any other note is the processing note

    // Exact float comparison is fine here, because both sides come from the same calculation on
    // the same text. The order of the spans counts too.
    const auto same = [](const std::vector<platform::OverlayTextSpan>& a,
                         const std::vector<platform::OverlayTextSpan>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].length != b[i].length || a[i].alpha != b[i].alpha)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(same(rights, MakeTextSpans(420, "RIGHTS APPROVAL REQUIRED", "OPEN RIGHTS NOTICE IN THE INSPECTOR")));
    EXPECT_TRUE(same(processing, MakeTextSpans(320, "PROCESSING...", "CALCULATING TEMPORAL DETAIL")));
    int widest = 0;
    for (const auto& span : rights) widest = std::max(widest, span.x + span.length);
    // A span that ends beyond column 320 could not exist on the processing note's canvas.
    EXPECT_GT(widest, 320);  // the long rights line needs the wider canvas
}

// ---- Placement ----------------------------------------------------------------------------------

TEST(OverlayPlacement, ShrinksThePanelToFitTheRectangleAndCentresItAt74Percent) {
    // Pixel scale 2, a 1000 x 100 rectangle, the rights note: the height limits the panel.
    const auto placed = PlaceOverlayPanel({0.0, 0.0, 1000.0, 100.0}, 420, OfxPointD{2.0, 2.0});
    // Placement returns an empty result when it refuses, so this has to stop the test before the
    // result is dereferenced.
    ASSERT_TRUE(placed);
    // The panel is 68 units high, at 2 per unit and with a 1.1 margin: 149.6 against a height of
    // 100 gives about 0.668. The width would allow 1000 / (420 * 2 * 1.1), about 1.08, so the
    // smaller height ratio decides.
    EXPECT_DOUBLE_EQ(placed->k, 100.0 / (68.0 * 2.0 * 1.1));
    EXPECT_NEAR(placed->k, 0.668, 0.001);
    // The scale is the size of one canvas unit in the rectangle's coordinates: the pixel scale
    // shrunk by k.
    EXPECT_DOUBLE_EQ(placed->scale.x, 2.0 * placed->k);
    EXPECT_DOUBLE_EQ(placed->origin.x, (1000.0 - placed->scale.x * 420.0) / 2.0);
    EXPECT_DOUBLE_EQ(placed->origin.y + placed->scale.y * 34.0, 74.0);  // the panel's centre

    // Room to spare: one canvas unit per screen pixel.
    const auto full = PlaceOverlayPanel({-960.0, -540.0, 960.0, 540.0}, 320, OfxPointD{1.0, 1.0});
    ASSERT_TRUE(full);
    // The rectangle would allow about 5.5 by width and 14.4 by height, yet k stops at 1: the panel
    // is shrunk to fit but not enlarged.
    EXPECT_EQ(full->k, 1.0);
    EXPECT_DOUBLE_EQ(full->origin.x, -160.0);
    // The rectangle's bottom edge at -540 is part of the sum: 799.2 - 540 - 34 = 225.2. Measuring
    // the 74 % from zero instead would put the panel too high.
    EXPECT_DOUBLE_EQ(full->origin.y, 1080.0 * 0.74 - 540.0 - 34.0);

    // A narrow rectangle: the width limits it.
    const auto narrow = PlaceOverlayPanel({0.0, 0.0, 100.0, 1000.0}, 320, OfxPointD{1.0, 1.0});
    ASSERT_TRUE(narrow);
    // 100 / 352 is about 0.284, while the height alone would leave k at its limit of 1.
    EXPECT_DOUBLE_EQ(narrow->k, 100.0 / (320.0 * 1.1));
}

TEST(OverlayPlacement, RefusesUnusableRectanglesAndPixelScales) {
    struct Case {
        const char* what;
        std::array<double, 4> rect;
        OfxPointD pixelScale;
    };
    // Each row but the last has an unusable rectangle or pixel scale. In the last one every input
    // is finite and the sizes are positive, but 1e-300 / (320 * 1e300 * 1.1) is too small for a
    // double and becomes 0, so k itself has to be checked after the division.
    const Case cases[] = {
        {"zero width", {10.0, 0.0, 10.0, 100.0}, {1.0, 1.0}},
        {"zero height", {0.0, 5.0, 100.0, 5.0}, {1.0, 1.0}},
        {"inverted", {100.0, 0.0, 0.0, 100.0}, {1.0, 1.0}},
        {"NaN corner", {kNaN, 0.0, 100.0, 100.0}, {1.0, 1.0}},
        {"infinite corner", {0.0, 0.0, 100.0, kInf}, {1.0, 1.0}},
        {"zero pixel scale", {0.0, 0.0, 100.0, 100.0}, {0.0, 1.0}},
        {"negative pixel scale", {0.0, 0.0, 100.0, 100.0}, {1.0, -1.0}},
        {"NaN pixel scale", {0.0, 0.0, 100.0, 100.0}, {kNaN, 1.0}},
        {"infinite pixel scale", {0.0, 0.0, 100.0, 100.0}, {1.0, kInf}},
        {"k underflows to 0", {0.0, 0.0, 1e-300, 100.0}, {1e300, 1.0}},
    };
    // EXPECT lets the remaining cases run after a failure, and the message names the row that
    // failed.
    for (const Case& c : cases) {
        EXPECT_FALSE(PlaceOverlayPanel(c.rect, 320, c.pixelScale)) << c.what;
    }
}

// ---- Drawing ------------------------------------------------------------------------------------

struct FakeSource final : TemporalOverlaySource {
    bool rights = false;
    std::array<double, 4> rightsRect{0.0, 0.0, 1920.0, 1080.0};
    // An id of 0 means there is no temporal work to show; another id is the token the painter
    // remembers and logs.
    TemporalProcessingSnapshot snapshot;
    int snapshotCalls = 0;
    std::optional<double> lastSnapshotTime;
    double lastRightsTime = kNaN;
    // Starts at ones so that a recorded zero rectangle can be told apart from no call at all.
    std::array<double, 4> rightsArgument{1.0, 1.0, 1.0, 1.0};

    bool rightsApprovalOverlayBounds(double time, std::array<double, 4>& bounds) override {
        lastRightsTime = time;
        // Recorded before the answer overwrites it, so a test sees what the painter passed in.
        rightsArgument = bounds;
        // With no rights note, the caller's rectangle is left as it was.
        if (rights) bounds = rightsRect;
        return rights;
    }
    TemporalProcessingSnapshot temporalProcessingSnapshot(std::optional<double> time) const override {
        // The interface makes this query const, so the bookkeeping casts that away. This is
        // defined behaviour as long as the FakeSource object itself is not const, as in both
        // fixtures.
        ++const_cast<FakeSource*>(this)->snapshotCalls;
        const_cast<FakeSource*>(this)->lastSnapshotTime = time;
        return snapshot;
    }
};

// Calls the painter directly, without a host. The source, the sink and the log lines are fresh for
// each test, so counts start at zero.
class OverlayDrawing : public ::testing::Test {
protected:
    // The view is copied into a string, because the text it points to need not outlive the
    // callback.
    TemporalOverlayPainter painter_{[this](std::string_view line) { lines_.emplace_back(line); }};
    FakeSource source_;
    platform::RecordingOverlaySink sink_;
    std::vector<std::string> lines_;
};

TEST_F(OverlayDrawing, TheRightsNoteIsOnePanelQuadAndOneQuadPerSpanInsideTheRightsRectangle) {
    source_.rights = true;
    source_.rightsRect = {100.0, 50.0, 2020.0, 1130.0};
    source_.snapshot.id = 9;  // the rights note wins over temporal work
    ASSERT_TRUE(painter_.Draw(&source_, 12.0, OfxPointD{1.0, 1.0}, &sink_));
    EXPECT_EQ(source_.lastRightsTime, 12.0);
    EXPECT_EQ(source_.rightsArgument, (std::array<double, 4>{0.0, 0.0, 0.0, 0.0}));  // asked with a zeroed rectangle
    // The rights question is answered first; once it says yes, the snapshot is not requested.
    EXPECT_EQ(source_.snapshotCalls, 0);
    // Each quad has to be issued between the opening and closing of a batch, and the batch must be
    // closed when Draw returns.
    EXPECT_EQ(sink_.UnbatchedQuads(), 0);
    EXPECT_FALSE(sink_.BatchOpen());

    const std::vector<platform::OverlayTextSpan>& spans = TextSpans(OverlayNote::Rights);
    ASSERT_EQ(sink_.Batches().size(), 1u);
    const std::vector<platform::OverlayQuad>& quads = sink_.Batches()[0];
    ASSERT_EQ(quads.size(), spans.size() + 1);

    // k = 1: a 420 x 68 panel centred horizontally, its centre at 74 % of the height.
    const double originX = (100.0 + 2020.0 - 420.0) / 2.0;
    // 799.2 + 50 - 34 = 815.2: 74 % of the height above the rectangle's bottom edge, less half the
    // panel.
    const double originY = 1080.0 * 0.74 + 50.0 - 34.0;
    // The panel has to come first, since later quads are painted over it and the text would
    // otherwise be covered.
    const platform::OverlayQuad& panel = quads[0];
    EXPECT_EQ(panel.colour.red, 0.0f);
    EXPECT_FLOAT_EQ(panel.colour.alpha, 0.78f);
    // Corner 0 is the lower left and corner 2 the one diagonally opposite, so these two fix the
    // whole rectangle.
    EXPECT_DOUBLE_EQ(panel.corners[0].x, originX);
    EXPECT_DOUBLE_EQ(panel.corners[0].y, originY);
    EXPECT_DOUBLE_EQ(panel.corners[2].x, originX + 420.0);
    EXPECT_DOUBLE_EQ(panel.corners[2].y, originY + 68.0);

    // Span i is quad i + 1, after the panel. At k = 1 a span is offset by the panel's origin and
    // is one unit high.
    for (size_t i = 0; i < spans.size(); ++i) {
        const platform::OverlayQuad& quad = quads[i + 1];
        ASSERT_DOUBLE_EQ(quad.corners[0].x, originX + spans[i].x);
        ASSERT_DOUBLE_EQ(quad.corners[0].y, originY + spans[i].y);
        ASSERT_DOUBLE_EQ(quad.corners[2].x, originX + spans[i].x + spans[i].length);
        ASSERT_DOUBLE_EQ(quad.corners[2].y, originY + spans[i].y + 1);
        ASSERT_EQ(quad.colour.red, 1.0f);
        ASSERT_EQ(quad.colour.alpha, spans[i].alpha);
    }
    EXPECT_EQ(lines_, (std::vector<std::string>{"viewer rights overlay visible=true"}));
}

TEST_F(OverlayDrawing, TheProcessingNoteScalesWithThePixelScaleAndUsesTheSnapshotRectangle) {
    source_.snapshot.id = 4;
    source_.snapshot.region = {0.0, 0.0, 1000.0, 100.0};
    ASSERT_TRUE(painter_.Draw(&source_, 3.0, OfxPointD{2.0, 2.0}, &sink_));
    EXPECT_EQ(source_.lastSnapshotTime, std::optional<double>(3.0));
    ASSERT_EQ(sink_.Batches().size(), 1u);
    const std::vector<platform::OverlayQuad>& quads = sink_.Batches()[0];
    ASSERT_EQ(quads.size(), TextSpans(OverlayNote::Processing).size() + 1);
    // As in the placement test, k is about 0.668, so one canvas unit measures about 1.337 and the
    // panel about 428 by 91.
    const double k = 100.0 / (68.0 * 2.0 * 1.1);
    const double s = 2.0 * k;
    EXPECT_DOUBLE_EQ(quads[0].corners[0].x, (1000.0 - s * 320.0) / 2.0);
    // Corner 1 gives the width and corner 3 the height, which makes the corner order run around
    // the quad.
    EXPECT_DOUBLE_EQ(quads[0].corners[1].x - quads[0].corners[0].x, s * 320.0);
    EXPECT_DOUBLE_EQ(quads[0].corners[3].y - quads[0].corners[0].y, s * 68.0);
    // The panel covers at most 1/1.1 of the rectangle's height.
    EXPECT_NEAR(quads[0].corners[3].y - quads[0].corners[0].y, 100.0 / 1.1, 1e-9);
    EXPECT_EQ(painter_.LastShownToken(), 4u);
}

// Walks through the painter's states in one sequence. A line is written when the shown token or
// the visibility changes, not for each draw, so repeated draws in between must leave the log
// alone.
TEST_F(OverlayDrawing, EachVisibilityChangeIsLoggedOnce) {
    source_.snapshot.region = {0.0, 0.0, 1920.0, 1080.0};
    const OfxPointD scale{1.0, 1.0};
    // Nothing to show: nothing drawn, nothing logged.
    EXPECT_FALSE(painter_.Draw(&source_, 0.0, scale, &sink_));
    EXPECT_TRUE(lines_.empty());

    source_.snapshot.id = 5;
    EXPECT_TRUE(painter_.Draw(&source_, 0.0, scale, &sink_));
    EXPECT_TRUE(painter_.Draw(&source_, 0.0, scale, &sink_));  // same token: no new line
    // A new token while the note is already visible counts as a change and gets its own line.
    source_.snapshot.id = 6;
    EXPECT_TRUE(painter_.Draw(&source_, 0.0, scale, &sink_));
    source_.snapshot.id = 0;
    EXPECT_FALSE(painter_.Draw(&source_, 0.0, scale, &sink_));
    EXPECT_FALSE(painter_.Draw(&source_, 0.0, scale, &sink_));  // written once, not on every draw
    source_.rights = true;
    EXPECT_TRUE(painter_.Draw(&source_, 0.0, scale, &sink_));
    EXPECT_TRUE(painter_.Draw(&source_, 0.0, scale, &sink_));
    // The temporal note was already reported as hidden, so just the rights note logs its
    // disappearance here.
    source_.rights = false;
    EXPECT_FALSE(painter_.Draw(&source_, 0.0, scale, &sink_));

    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "viewer temporal overlay visible=true token=5",
                          "viewer temporal overlay visible=true token=6",
                          "viewer temporal overlay visible=false",
                          "viewer rights overlay visible=true",
                          "viewer rights overlay visible=false",
                      }));
    // Five of the nine draws returned true: tokens 5, 5 and 6, then the rights note twice.
    // Repeated draws still paint, even though they log nothing.
    EXPECT_EQ(sink_.Batches().size(), 5u);
}

// Token 7 is the same before and after the rights note. Unless the remembered token is reset to 0
// in between, its return would look like no change and would go unlogged.
TEST_F(OverlayDrawing, TheRightsNoteForgetsTheShownTokenSoTheProcessingNoteIsLoggedAgain) {
    source_.snapshot = {7, {0.0, 0.0, 1920.0, 1080.0}};
    ASSERT_TRUE(painter_.Draw(&source_, 0.0, OfxPointD{1.0, 1.0}, &sink_));
    source_.rights = true;
    ASSERT_TRUE(painter_.Draw(&source_, 0.0, OfxPointD{1.0, 1.0}, &sink_));
    EXPECT_EQ(painter_.LastShownToken(), 0u);
    source_.rights = false;
    ASSERT_TRUE(painter_.Draw(&source_, 0.0, OfxPointD{1.0, 1.0}, &sink_));
    EXPECT_EQ(lines_.back(), "viewer temporal overlay visible=true token=7");
    EXPECT_EQ(std::count(lines_.begin(), lines_.end(), "viewer temporal overlay visible=true token=7"), 2);
}

TEST_F(OverlayDrawing, AnUnusableRectangleDrawsNothingAndKeepsTheShownToken) {
    source_.snapshot = {3, {0.0, 0.0, 1920.0, 1080.0}};
    ASSERT_TRUE(painter_.Draw(&source_, 0.0, OfxPointD{1.0, 1.0}, &sink_));
    // A new id together with a zero-width region: 8 must not be remembered, because it was never
    // on screen.
    source_.snapshot = {8, {0.0, 0.0, 0.0, 1080.0}};
    EXPECT_FALSE(painter_.Draw(&source_, 0.0, OfxPointD{1.0, 1.0}, &sink_));
    EXPECT_EQ(painter_.LastShownToken(), 3u);
    source_.snapshot.region = {0.0, 0.0, 1920.0, 1080.0};
    EXPECT_FALSE(painter_.Draw(&source_, 0.0, OfxPointD{kNaN, 1.0}, &sink_));
    EXPECT_EQ(painter_.LastShownToken(), 3u);

    source_.rights = true;
    source_.rightsRect = {0.0, 0.0, 1920.0, 0.0};  // a rights rectangle of zero height
    // The snapshot is drawable at this point, with id 8 and a full region, yet nothing appears: a
    // rights note that cannot be placed does not fall back to the processing note.
    EXPECT_FALSE(painter_.Draw(&source_, 0.0, OfxPointD{1.0, 1.0}, &sink_));
    // Still the one batch from the first draw, so a refused draw does not leave an empty batch
    // behind.
    EXPECT_EQ(sink_.Batches().size(), 1u);
    EXPECT_FALSE(painter_.Draw(nullptr, 0.0, OfxPointD{1.0, 1.0}, &sink_));  // not bound to an instance
}

// ---- Through the host ---------------------------------------------------------------------------

// The effect class the probe plug-in creates: with `source` set it answers the overlay's queries.
FakeSource* gProbeAnswers = nullptr;
// Read when the factory creates an instance, so it has to be set before Create(); changing it
// later does not affect an existing effect.
bool gProbeIsOverlaySource = true;

// An effect that does not implement TemporalOverlaySource, for the case where the overlay finds
// nobody to ask. render has to be overridden for the class to be instantiable, but no test needs
// its output.
class PlainProbeEffect : public OFX::ImageEffect {
public:
    explicit PlainProbeEffect(OfxImageEffectHandle handle) : OFX::ImageEffect(handle) {}
    void render(const OFX::RenderArguments&) override {}
};

// Forwards both queries to the fixture's FakeSource without a null check, so gProbeAnswers must be
// set whenever an overlay of this effect can draw.
class SourceProbeEffect final : public PlainProbeEffect, public TemporalOverlaySource {
public:
    using PlainProbeEffect::PlainProbeEffect;
    bool rightsApprovalOverlayBounds(double time, std::array<double, 4>& bounds) override {
        return gProbeAnswers->rightsApprovalOverlayBounds(time, bounds);
    }
    TemporalProcessingSnapshot temporalProcessingSnapshot(std::optional<double> time) const override {
        return gProbeAnswers->temporalProcessingSnapshot(time);
    }
};

class ProbeFactory final : public OFX::PluginFactoryHelper<ProbeFactory> {
public:
    ProbeFactory() : OFX::PluginFactoryHelper<ProbeFactory>("com.orrenby.OverlayProbe", 1, 0) {}
    void describe(OFX::ImageEffectDescriptor& descriptor) override {
        descriptor.setLabels("Overlay Probe", "Overlay Probe", "Overlay Probe");
        descriptor.addSupportedContext(OFX::eContextFilter);
        descriptor.addSupportedBitDepth(OFX::eBitDepthFloat);
        // The call under test: what it writes to the descriptor is read back by the host tests,
        // and its failure makes the load fail.
        ConfigureTemporalProcessingOverlay(descriptor);
    }
    void describeInContext(OFX::ImageEffectDescriptor& descriptor, OFX::ContextEnum) override {
        // The filter context requires a Source and an Output clip under exactly these names.
        descriptor.defineClip("Source")->addSupportedComponent(OFX::ePixelComponentRGBA);
        descriptor.defineClip("Output")->addSupportedComponent(OFX::ePixelComponentRGBA);
    }
    OFX::ImageEffect* createInstance(OfxImageEffectHandle handle, OFX::ContextEnum) override {
        if (gProbeIsOverlaySource) return new SourceProbeEffect(handle);
        return new PlainProbeEffect(handle);
    }
};

// Both statics are built on the first call and live until the program ends. The factory is
// registered once, however many hosts load the probe. It also has to outlive the record, whose
// identifier points into the factory's own string.
OfxPlugin& ProbeRecord() {
    static ProbeFactory factory;
    static OfxPlugin record = [] {
        OFX::Private::RegisterFactories({&factory});
        OfxPlugin plugin{};
        plugin.pluginApi = kOfxImageEffectPluginApi;
        plugin.apiVersion = kOfxImageEffectPluginApiVersion;
        plugin.pluginIdentifier = factory.getID().c_str();
        plugin.pluginVersionMajor = 1;
        plugin.pluginVersionMinor = 0;
        plugin.setHost = &OFX::Private::setHost;
        plugin.mainEntry = factory.getMainEntry();
        return plugin;
    }();
    return record;
}

int ProbeCount() { return 1; }

// Together with ProbeCount this stands in for the two functions a plug-in binary exports; an index
// other than 0 yields null.
OfxPlugin* ProbeGet(int nth) { return nth == 0 ? &ProbeRecord() : nullptr; }

// Loads the probe into a host and lets the test steer it through answers_. SetUp restores the
// creation flag, so a test that clears it does not influence the next one.
class OverlayInHost : public ::testing::Test {
protected:
    void SetUp() override {
        gProbeAnswers = &answers_;
        gProbeIsOverlaySource = true;
    }
    void TearDown() override {
        // The host goes first, because tearing it down may still run effect code that uses
        // gProbeAnswers.
        host_.reset();
        gProbeAnswers = nullptr;
    }
    // An earlier host is destroyed before the next one is built, so two hosts do not share the
    // static plug-in record at the same time. The status is returned and not asserted, because one
    // test expects loading to fail.
    Status Load(host::HostOptions options = {}) {
        host_.reset();
        host_ = std::make_unique<host::Host>(std::move(options));
        return host_->LoadEntryPoints(&ProbeCount, &ProbeGet);
    }
    // Supplies a single 8 x 8 RGBA frame, 256 floats, which is enough to create an instance.
    // ASSERT cannot be used in a function that returns a value, so callers have to check the
    // pointer for null.
    host::Instance* Create() {
        std::vector<host::FloatFrame> frames(1);
        frames[0].width = 8;
        frames[0].height = 8;
        frames[0].fileDepth = 32;
        frames[0].rgba.assign(8 * 8 * 4, 0.5f);
        host::InstanceSetup setup;
        setup.source = std::make_shared<host::MemoryFrameSource>(std::move(frames));
        host::Instance* instance = nullptr;
        EXPECT_TRUE(host_->CreateInstance(instance, setup).ok());
        return instance;
    }

    // Declared before host_ and therefore destroyed after it, which keeps the answers valid for as
    // long as a host exists.
    FakeSource answers_;
    std::unique_ptr<host::Host> host_;
};

TEST_F(OverlayInHost, AHostWithOverlaysGetsOnlyTheVersionOneEntry) {
    ASSERT_TRUE(Load().ok());
    host::PropertySet* props = host_->EffectDescriptorProperties();
    EXPECT_NE(props->GetPointer(kOfxImageEffectPluginPropOverlayInteractV1), nullptr);
    EXPECT_EQ(props->GetPointer(kOfxImageEffectPluginPropOverlayInteractV2), nullptr);
}

TEST_F(OverlayInHost, AHostWithoutOverlaysGetsNoInteractProperties) {
    host::HostOptions options;
    options.supportsOverlays = false;
    ASSERT_TRUE(Load(options).ok());
    host::PropertySet* props = host_->EffectDescriptorProperties();
    EXPECT_EQ(props->GetPointer(kOfxImageEffectPluginPropOverlayInteractV1), nullptr);
    EXPECT_EQ(props->GetPointer(kOfxImageEffectPluginPropOverlayInteractV2), nullptr);
}

// Version two is optional: a host that rejects the property still loads the plug-in and receives
// the version one entry.
TEST_F(OverlayInHost, AnUnknownVersionTwoPropertyIsNoFailure) {
    host::HostOptions options;
    options.unknownEffectProperties = {kOfxImageEffectPluginPropOverlayInteractV2};
    ASSERT_TRUE(Load(options).ok());
    EXPECT_NE(host_->EffectDescriptorProperties()->GetPointer(kOfxImageEffectPluginPropOverlayInteractV1), nullptr);
}

// Unlike version two, the version one entry is required once a host claims to support overlays, so
// the rejection has to surface as a load failure.
TEST_F(OverlayInHost, AnUnknownVersionOneEntryOnAnOverlayHostFailsDescribe) {
    host::HostOptions options;
    options.unknownEffectProperties = {kOfxImageEffectPluginPropOverlayInteractV1};
    EXPECT_FALSE(Load(options).ok());
}

TEST_F(OverlayInHost, TheOverlayDrawsTheInstancesNoteIntoTheViewersSink) {
    ASSERT_TRUE(Load().ok());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    platform::RecordingOverlaySink sink;
    // A draw that paints nothing is reported as the default reply and one that paints as OK,
    // mirroring the painter's false and true.
    EXPECT_EQ(instance->DrawOverlay(1.0, OfxPointD{1.0, 1.0}, sink), kOfxStatReplyDefault);  // nothing to show
    answers_.rights = true;
    EXPECT_EQ(instance->DrawOverlay(2.0, OfxPointD{1.0, 1.0}, sink), kOfxStatOK);
    EXPECT_EQ(answers_.lastRightsTime, 2.0);
    ASSERT_EQ(sink.Batches().size(), 1u);
    EXPECT_EQ(sink.Batches()[0].size(), TextSpans(OverlayNote::Rights).size() + 1);
}

TEST_F(OverlayInHost, AnEffectThatAnswersNoOverlayQueriesGetsAnOverlayThatNeverDraws) {
    gProbeIsOverlaySource = false;
    // The source would ask for a note if it were consulted, so an empty sink shows that the
    // overlay never reached it.
    answers_.rights = true;
    ASSERT_TRUE(Load().ok());
    host::Instance* instance = Create();
    ASSERT_NE(instance, nullptr);
    platform::RecordingOverlaySink sink;
    EXPECT_EQ(instance->DrawOverlay(0.0, OfxPointD{1.0, 1.0}, sink), kOfxStatReplyDefault);
    EXPECT_TRUE(sink.Batches().empty());
    // Still the initial NaN: the rights query was not made at all, as opposed to being answered
    // with no.
    EXPECT_TRUE(std::isnan(answers_.lastRightsTime));
}

}  // namespace
}  // namespace velmora
