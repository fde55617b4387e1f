#pragma once

// Where the photographed lips touch and the edit opens the mouth, photographed detail along the lip
// seam must stay out of the new opening. These two helpers of the Automatic detail measure how
// strongly to exclude it and build a distance field to the seam on the 2048 grid (4 x the 512 grid).
//
// Landmarks are the 203-point layout: outer mouth 48..83 with the corners at 48 and 66, inner lip
// 84..107, where 85..95 face 107..97 across the mouth.

#include <span>

#include <opencv2/core.hpp>

#include "core/Types.h"

namespace velmora {

// Distance to a drawn line over a horizontal band of the 2048-column grid.
struct ContactLineDistance {
    cv::Mat distance;   // CV_32FC1, rows x 2048: distance in grid pixels to the nearest line pixel
    int first_row = 0;  // grid row that row 0 of `distance` stands for

    // Distance at a grid row and column; rows outside the band read 4,000,000,000, far beyond any
    // threshold. The column is not checked: callers clamp it to 0..2047.
    float At(int row, int column) const;
};

// How strongly to keep photographed detail away from the lip seam, in [0, 1], from the source and
// edited landmarks on the 512 grid: high when the source lips touch and the edit opens the mouth.
// An unusable source gives 0; an unusable edited set (or a degenerate source mouth) gives 1.
double AutomaticContactLineExclusion(std::span<const Point2d> source, std::span<const Point2d> edited);

// Draws the points as one closed polyline on the 2048 grid and stores the Euclidean distance to it.
// With every point inside the grid and fullHeight false, only a band around the points' rows is
// computed; otherwise the full 2048 rows. No points leave the output empty with first_row 0.
void BuildContactLineDistance(std::span<const cv::Point> points, ContactLineDistance& out, bool fullHeight);

}  // namespace velmora
