# Third-party libraries used across the tree are found here. A library only one folder uses is found in
# that folder's CMakeLists.txt, REQUIRED only once the folder has code that uses it, and linked only
# there (imported targets are global, so that folder's tests and benchmarks can name it too). A folder
# that starts to store data in SQLite adds, in its own CMakeLists.txt:
#   find_package(SQLite3 REQUIRED)
#   kelu_library(kelu_<folder> … PRIVATE_DEPS SQLite::SQLite3)
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

# Standalone Asio and tl::expected are header-only.
add_library(kelu_asio INTERFACE)
target_compile_definitions(kelu_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kelu_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 only looks for the coroutines TS under clang; clang 14 has the C++20 form.
  target_compile_definitions(kelu_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
find_path(TL_EXPECTED_INCLUDE tl/expected.hpp REQUIRED)
add_library(kelu_expected INTERFACE)
target_include_directories(kelu_expected INTERFACE ${TL_EXPECTED_INCLUDE})

if(KELU_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KELU_BENCH)
  find_package(benchmark REQUIRED)
endif()
