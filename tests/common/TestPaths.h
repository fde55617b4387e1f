#pragma once

// Where a test program finds the generated models, its scratch root and the build tree. The paths
// are compiled into one small source of each program (TestPaths.cpp), so the other test sources
// stay the same in every build folder and a compiler cache can share them.

namespace velmora::test {
const char* GeneratedModelDirectory();
const char* ScratchRootDirectory();
const char* BuildTreeDirectory();
}  // namespace velmora::test

#ifndef VELMORA_TEST_MODEL_DIR
#define VELMORA_TEST_MODEL_DIR (::velmora::test::GeneratedModelDirectory())
#endif
#ifndef VELMORA_TEST_TMP_DIR
#define VELMORA_TEST_TMP_DIR (::velmora::test::ScratchRootDirectory())
#endif
#ifndef VELMORA_BINARY_DIR
#define VELMORA_BINARY_DIR (::velmora::test::BuildTreeDirectory())
#endif
