# Shared compile settings for every target of ours.
add_library(tovik_options INTERFACE)
target_compile_options(tovik_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  $<$<BOOL:${TOVIK_WERROR}>:-Werror>)
# GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tovik_options INTERFACE -Wno-mismatched-new-delete)
endif()
target_include_directories(tovik_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tovik_options INTERFACE Threads::Threads)

# tovik_module(<name> SOURCES ... [DEPS ...]) builds the static library tovik_<name>.
function(tovik_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tovik_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(tovik_${name} PUBLIC tovik_options ${ARG_DEPS})
endfunction()

# tovik_test(<name> SOURCES ... DEPS ... [LABELS ...] [SERIAL] [TIMEOUT seconds]) builds one GoogleTest
# executable and registers its cases. SERIAL cases run alone: they measure or flood, and other tests' load
# would decide their outcome. TIMEOUT is per case, 120 s unless given.
function(tovik_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name}_tests ${ARG_SOURCES})
  # A test's own code is glue around the code under test, which keeps its
  # optimisation; unoptimised, test objects build in half the time under the
  # sanitizers and in three quarters of it otherwise.
  target_compile_options(${name}_tests PRIVATE -O0)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE tovik_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(labels)
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND labels RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${labels})
endfunction()
