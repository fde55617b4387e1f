#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "detail/UhdDetailReprojectionInternal.h"
#include "tests/detail/source_only_test_faces.h"

namespace velmora {
namespace {

using uhd_reprojection::ReprojectSourceAnchoredDetail;
using uhd_reprojection::StartedReprojectionDiagnostics;

constexpr size_t kGridPixels = 512 * 512;

// The limit-only form: a coverage source in place of the photograph yields the generated-detail
// limit and nothing else.
TEST(UhdSourceAnchoredPass, CoverageSourceYieldsOnlyTheLimit) {
    const std::vector<Point2d> face = source_only_test::Face();
    std::vector<Point2d> opened = source_only_test::Face(120.0, 30.0, 40.0);
    const UhdFeatureGeometry geometry = source_only_test::Geometry(face, face, opened);
    const cv::Mat neutral = source_only_test::FacePicture(face);
    struct Case {
        const char* name;
        bool edited;
        bool limitFilled;
    };
    const Case cases[] = {{"no visible edit", false, false}, {"opened mouth", true, true}};
    for (const Case& c : cases) {
        const cv::Mat edited = c.edited ? source_only_test::FacePicture(opened) : neutral.clone();
        std::vector<float> current(edited.ptr<float>(), edited.ptr<float>() + kGridPixels * 3);
        std::vector<float> visibility(64 * 64, 1.0f);
        UhdGeneratedCoverageSource coverage;
        coverage.dimension = 700;
        coverage.coverage.assign(700 * 700, 1.0f);
        ASSERT_TRUE(coverage.valid());
        UhdDetailReprojectionInput input;
        input.edited_visibility = &visibility;
        input.feature_geometry = &geometry;
        input.current_edited_decode = &current;
        input.pixel_policy = {2, 0, false};
        UhdDetailExecutionOptions options;
        options.serial = true;
        std::vector<float> out{1.0f};
        std::vector<float> limit;
        UhdDetailReprojectionDiagnostics d = StartedReprojectionDiagnostics();
        const Status status = ReprojectSourceAnchoredDetail(input, neutral, edited, out, d, options, nullptr, nullptr,
                                                            nullptr, &limit, &coverage, nullptr);
        ASSERT_TRUE(status.ok()) << c.name << ": " << status.message;
        EXPECT_EQ(out.size(), 1u) << c.name << ": the limit-only form never writes the native result";
        EXPECT_TRUE(d.source_preserving);
        if (!c.limitFilled) {
            EXPECT_TRUE(limit.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(limit.size(), kGridPixels) << c.name;
        const auto [lo, hi] = std::minmax_element(limit.begin(), limit.end());
        EXPECT_GE(*lo, 0.0f);
        EXPECT_LE(*hi, 1.0f);
        EXPECT_GT(*hi, 0.0f) << c.name << ": the opened mouth may take generated detail";
    }
}

}  // namespace
}  // namespace velmora
