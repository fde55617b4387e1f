#include "image/CropTransform.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {
namespace {

using Matrix = std::array<double, 9>;

double ProductIdentityMaxError(const Matrix& a, const Matrix& b) {
    double worst = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double value = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
            const double error = std::fabs(value - (i == j ? 1.0 : 0.0));
            if (!std::isfinite(error)) return std::numeric_limits<double>::infinity();
            worst = std::max(worst, error);
        }
    }
    return worst;
}

// Inverts an affine matrix when that is numerically safe; inverse is all zero otherwise.
bool InvertSimilarity(const Matrix& m, Matrix& inverse) {
    inverse.fill(0.0);
    for (double v : m) {
        if (!std::isfinite(v)) return false;
    }
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5];
    const double det = a * e - b * d;
    if (!std::isfinite(det) || std::fabs(det) < 1e-15) return false;
    const double r = 1.0 / det;
    Matrix inv{};
    inv[0] = e * r;
    inv[1] = -b * r;
    inv[2] = -(e * r * c + (-b * r) * f);
    inv[3] = -d * r;
    inv[4] = a * r;
    inv[5] = -(c * (-d * r) + f * (a * r));
    inv[8] = 1.0;
    for (int i = 0; i < 6; ++i) {
        if (!std::isfinite(inv[i])) return false;
    }
    const double condition = std::max(std::fabs(a) + std::fabs(b), std::fabs(d) + std::fabs(e)) *
                             std::max(std::fabs(inv[0]) + std::fabs(inv[1]), std::fabs(inv[3]) + std::fabs(inv[4]));
    if (!std::isfinite(condition) || condition > 1e12) return false;
    if (ProductIdentityMaxError(m, inv) > 1e-9 || ProductIdentityMaxError(inv, m) > 1e-9) return false;
    inverse = inv;
    return true;
}

Point2d Mean(std::span<const Point2d> points, std::initializer_list<int> indices) {
    Point2d sum;
    for (int i : indices) {
        sum.x += points[static_cast<size_t>(i)].x;
        sum.y += points[static_cast<size_t>(i)].y;
    }
    const double n = static_cast<double>(indices.size());
    return {sum.x / n, sum.y / n};
}

}  // namespace

Status ComputeLandmarkCropTransform(std::span<const Point2d> points, CropTransform& transform, int outputSize,
                                    double scale, double offsetX, double offsetY) {
    transform = CropTransform{};
    transform.size = 512;

    bool valid = outputSize > 0 && points.size() >= 5 && scale > 0.0 && std::isfinite(scale) &&
                 std::isfinite(offsetX) && std::isfinite(offsetY);
    for (const Point2d& p : points) valid = valid && std::isfinite(p.x) && std::isfinite(p.y);
    if (!valid) return Status::Error(StatusCode::InvalidLayout, "Invalid landmark crop inputs.");

    Point2d eyes;
    Point2d mouth;
    if (points.size() == static_cast<size_t>(kLandmarkCount)) {
        eyes = Mean(points, {0, 6, 12, 18, 24, 30, 36, 42});
        mouth = Mean(points, {48, 66});
    } else {
        eyes = Mean(points, {0, 1});
        mouth = Mean(points, {3, 4});
    }

    const double dx = mouth.x - eyes.x;
    const double dy = mouth.y - eyes.y;
    const double length = std::hypot(dx, dy);
    Point2d down{0.0, 1.0};
    if (length > 0.001) down = {dx / length, dy / length};
    const Point2d across{down.y, -down.x};
    const double angle = std::atan2(-down.x, down.y);

    Point2d mean;
    for (const Point2d& p : points) {
        mean.x += p.x;
        mean.y += p.y;
    }
    mean.x /= static_cast<double>(points.size());
    mean.y /= static_cast<double>(points.size());

    double minA = std::numeric_limits<double>::infinity(), maxA = -minA;
    double minB = minA, maxB = -minA;
    for (const Point2d& p : points) {
        const double rx = p.x - mean.x;
        const double ry = p.y - mean.y;
        const double a = rx * down.x + ry * down.y;
        const double b = rx * across.x + ry * across.y;
        minA = std::min(minA, a);
        maxA = std::max(maxA, a);
        minB = std::min(minB, b);
        maxB = std::max(maxB, b);
    }

    const double extent = scale * std::max(maxA - minA, maxB - minB);
    if (!(extent > 1e-9) || !std::isfinite(extent)) {
        return Status::Error(StatusCode::InvalidLayout, "Degenerate five-point crop geometry.");
    }

    const double alongAcross = (minB + maxB) / 2.0 + offsetX * extent;
    const double alongDown = (minA + maxA) / 2.0 + offsetY * extent;
    const Point2d centre{mean.x + alongAcross * across.x + alongDown * down.x,
                         mean.y + alongAcross * across.y + alongDown * down.y};

    const double s = outputSize / extent;
    const double cosA = std::cos(angle);
    const double sinA = std::sin(angle);
    const double half = outputSize / 2.0;
    Matrix imageToCrop{s * cosA,  s * sinA, half - s * (cosA * centre.x + sinA * centre.y),
                       -s * sinA, s * cosA, half - s * (cosA * centre.y - sinA * centre.x),
                       0.0,       0.0,      1.0};
    Matrix cropToImage{};
    if (!InvertSimilarity(imageToCrop, cropToImage)) {
        return Status::Error(StatusCode::InvalidLayout, "Landmark crop transform is not safely invertible.");
    }

    transform.imageToCrop = imageToCrop;
    transform.cropToImage = cropToImage;
    transform.centre = centre;
    transform.extent = extent;
    transform.angle = angle;
    transform.size = outputSize;
    return Status::Success();
}

Status ComputeWorkingCropTransform(std::span<const Point2d> landmarks, CropTransform& transform) {
    return ComputeLandmarkCropTransform(landmarks, transform, kWorkingCropSize, 2.3, 0.0, -0.125);
}

Status ComputeFivePointCropTransform(const std::array<Point2d, 5>& keypoints, CropTransform& transform, int outputSize,
                                     double scale, double offsetX, double offsetY) {
    return ComputeLandmarkCropTransform(std::span<const Point2d>(keypoints.data(), keypoints.size()), transform,
                                        outputSize, scale, offsetX, offsetY);
}

Status ComputeLandmarkRefinementCropTransform(const std::array<Point2d, 5>& keypoints, CropTransform& transform) {
    return ComputeFivePointCropTransform(keypoints, transform, kLandmarkCropSize, 3.0, 0.0, -0.1);
}

Point2d TransformPoint(const std::array<double, 9>& m, const Point2d& p) noexcept {
    return {m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]};
}

double MatrixIdentityMaxError(const std::array<double, 9>& a, const std::array<double, 9>& b) noexcept {
    return ProductIdentityMaxError(a, b);
}

}  // namespace velmora
