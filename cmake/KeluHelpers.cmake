# Test vectors read by the tests at run time.
set(KELU_VECTORS_DIR ${PROJECT_SOURCE_DIR}/tests/data)

# kelu_library(NAME folder-target DEPS ...)
# One library target per folder: every .cpp in the folder (not below it) is a source.
function(kelu_library name)
  cmake_parse_arguments(K "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    set(_vis PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(_vis INTERFACE)
  endif()
  target_include_directories(${name} ${_vis} ${PROJECT_SOURCE_DIR})
  if(_srcs)
    target_compile_options(${name} PRIVATE ${KELU_WARNINGS})
  endif()
  target_link_libraries(${name} ${_vis} ${K_PUBLIC_DEPS})
  if(_srcs AND K_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${K_PRIVATE_DEPS})
  endif()
endfunction()

# kelu_test(NAME folder-of-tests DEPS ...)
# One GoogleTest executable per test folder, its tests registered with CTest.
function(kelu_test name)
  cmake_parse_arguments(K "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_compile_options(${name} PRIVATE ${KELU_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${K_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KELU_VECTORS_DIR="${KELU_VECTORS_DIR}"
    KELU_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Discovered tests keep only one ENVIRONMENT entry (the generated script splits lists);
  # scripts/test.sh sets the rest of the test environment.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT SDL_AUDIODRIVER=dummy)
endfunction()

# kelu_bench(NAME sources... DEPS ...)
function(kelu_bench name)
  cmake_parse_arguments(K "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${K_SOURCES})
  target_compile_options(${name} PRIVATE ${KELU_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${K_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
