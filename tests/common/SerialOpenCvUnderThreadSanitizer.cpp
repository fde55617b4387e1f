// Linked into the test programs of sanitizer builds only. OpenCV's parallel loop runs on TBB, which
// is not built with ThreadSanitizer, so the sanitizer cannot see that a loop's workers finish
// before the loop returns and reports every row-parallel body as a race. Running the loops on the
// calling thread keeps the sanitizer's attention on the program's own threads.
#include <opencv2/core.hpp>

namespace {

const bool kSerialOpenCv = [] {
    cv::setNumThreads(0);
    return true;
}();

}  // namespace
