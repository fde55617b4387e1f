// ONNX Runtime is not built with ThreadSanitizer: its own atomics are invisible to the sanitizer,
// so races it reports inside the library (between the runtime's pool threads and the caller) are
// not ours. The sanitizer reads this list when the test program starts; other builds ignore it.
extern "C" const char* __tsan_default_suppressions() { return "race:libonnxruntime.so.1\n"; }
