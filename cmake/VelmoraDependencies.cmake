# Locates the project's dependencies. ONNX Runtime comes from the cache folder that
# scripts/bootstrap.sh fills (.deps/), or from a system install.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc video imgcodecs calib3d optflow)
# The headless host checks JPEG frames and writes TIFF frames with these libraries directly.
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
find_package(Threads REQUIRED)
find_program(VELMORA_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VELMORA_PYTHON)
  find_program(VELMORA_PYTHON NAMES python3 REQUIRED)
endif()

set(VELMORA_DEPS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/.deps" CACHE PATH "Folder of downloaded dependencies")
set(VELMORA_ORT_VERSION 1.26.0)
find_path(VELMORA_ORT_INCLUDE_DIR onnxruntime_c_api.h
  PATHS ${VELMORA_DEPS_DIR}/onnxruntime-${VELMORA_ORT_VERSION}/include /usr/include/onnxruntime
  NO_DEFAULT_PATH)
find_library(VELMORA_ORT_LIBRARY NAMES libonnxruntime.so.1 onnxruntime
  PATHS ${VELMORA_DEPS_DIR}/onnxruntime-${VELMORA_ORT_VERSION}/lib NO_DEFAULT_PATH)
if(NOT VELMORA_ORT_LIBRARY)
  find_library(VELMORA_ORT_LIBRARY NAMES onnxruntime)
endif()
if(NOT VELMORA_ORT_INCLUDE_DIR OR NOT VELMORA_ORT_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found: run scripts/bootstrap.sh first")
endif()
add_library(velmora_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(velmora_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${VELMORA_ORT_LIBRARY}
  IMPORTED_NO_SONAME FALSE)
target_include_directories(velmora_onnxruntime SYSTEM INTERFACE ${VELMORA_ORT_INCLUDE_DIR})
add_library(velmora::onnxruntime ALIAS velmora_onnxruntime)
get_filename_component(VELMORA_ORT_LIBRARY_DIR ${VELMORA_ORT_LIBRARY} DIRECTORY)
set(CMAKE_BUILD_RPATH ${VELMORA_ORT_LIBRARY_DIR})

if(VELMORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMORA_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
