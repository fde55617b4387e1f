#pragma once

// An OpenCV matrix allocator that fails every allocation while it is installed, either as the
// image library reports it (a cv::Exception) or as the standard library does (std::bad_alloc).

#include <cstddef>
#include <new>

#include <opencv2/core.hpp>

namespace velmora::opencv_test {

class FailingAllocator : public cv::MatAllocator {
public:
    explicit FailingAllocator(bool libraryError) : libraryError_(libraryError) {}
    cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag, cv::UMatUsageFlags) const override {
        if (libraryError_) throw cv::Exception(cv::Error::StsNoMem, "injected", "allocate", __FILE__, __LINE__);
        throw std::bad_alloc();
    }
    bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
    void deallocate(cv::UMatData*) const override {}

private:
    bool libraryError_;
};

// Installs an allocator (none for null) for its lifetime.
class ScopedAllocator {
public:
    explicit ScopedAllocator(cv::MatAllocator* allocator) : previous_(cv::Mat::getDefaultAllocator()) {
        if (allocator != nullptr) cv::Mat::setDefaultAllocator(allocator);
    }
    ~ScopedAllocator() { cv::Mat::setDefaultAllocator(previous_); }
    ScopedAllocator(const ScopedAllocator&) = delete;
    ScopedAllocator& operator=(const ScopedAllocator&) = delete;

private:
    cv::MatAllocator* previous_;
};

}  // namespace velmora::opencv_test
