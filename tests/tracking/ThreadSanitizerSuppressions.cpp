// OpenCV runs the detector's row passes on TBB worker threads, and TBB is not built with
// ThreadSanitizer: the hand-over of the tensor and tables to those workers (and back) is invisible
// to the sanitizer, so it reports the rows' reads and writes as races. The rows of one pass are
// disjoint and the pass ends before Prepare returns. ONNX Runtime's own pool threads are likewise
// uninstrumented. The sanitizer reads this list when the test program starts; other builds ignore it.
extern "C" const char* __tsan_default_suppressions() {
    return "race:velmora::YuNetPreprocessWorkspace::Impl::ResampleRows\n"
           "race:libonnxruntime.so.1\n";
}
