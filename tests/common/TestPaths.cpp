/*
 * Returns three paths set by the build; compiling needs every VELMORA_TEST_PATHS_* macro used here
 * defined.
 */
#include "tests/common/TestPaths.h"

namespace velmora::test {
const char* GeneratedModelDirectory() { return VELMORA_TEST_PATHS_MODEL_DIR; }
const char* ScratchRootDirectory() { return VELMORA_TEST_PATHS_TMP_DIR; }
const char* BuildTreeDirectory() { return VELMORA_TEST_PATHS_BINARY_DIR; }
}  // namespace velmora::test
