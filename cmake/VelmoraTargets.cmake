# velmora_add_library(<name> [DEPS <targets>...])
#   A static library from every .cpp in the calling folder (not recursive). The project root is the
#   include root, so headers are included as "folder/Header.h".
function(velmora_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# velmora_add_tests(<name> [DEPS <targets>...])
#   One GoogleTest program from every *_test.cpp in the calling folder, registered with ctest.
#   Tests find the generated models through VELMORA_TEST_MODEL_DIR and may write below
#   VELMORA_TEST_TMP_DIR.
function(velmora_add_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  if(VELMORA_SANITIZE STREQUAL "thread")
    list(APPEND sources ${PROJECT_SOURCE_DIR}/tests/common/SerialOpenCvUnderThreadSanitizer.cpp)
  endif()
  # The build's own paths go into one small source, so the other sources compile alike in every build
  # folder (a compiler cache shares them).
  set(paths_source ${PROJECT_SOURCE_DIR}/tests/common/TestPaths.cpp)
  set_source_files_properties(${paths_source} PROPERTIES COMPILE_DEFINITIONS
    "VELMORA_TEST_PATHS_MODEL_DIR=\"${VELMORA_MODEL_DIR}\";VELMORA_TEST_PATHS_TMP_DIR=\"${CMAKE_BINARY_DIR}/test-tmp\";VELMORA_TEST_PATHS_BINARY_DIR=\"${CMAKE_BINARY_DIR}\"")
  add_executable(${name} ${sources} ${ARG_SOURCES} ${paths_source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_dependencies(${name} velmora_models)
  if(VELMORA_SANITIZE STREQUAL "thread")
    target_link_libraries(${name} PRIVATE opencv_core)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
