# Sanitizer and fuzzing builds. Flags go on every target, the project's
# libraries included, so that a report points into our own code.
if(TOVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVIK_FUZZ needs clang (CC=clang CXX=clang++ cmake ...)")
  endif()
  if(TOVIK_SANITIZE STREQUAL "")
    set(TOVIK_SANITIZE address,undefined)
  elseif(TOVIK_SANITIZE MATCHES "thread")
    message(FATAL_ERROR "TOVIK_FUZZ cannot be combined with TOVIK_SANITIZE=thread")
  endif()
  # Coverage for the fuzzer on all our code; only the fuzz targets get its main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NOT TOVIK_SANITIZE STREQUAL "")
  if(TOVIK_SANITIZE MATCHES "thread" AND TOVIK_SANITIZE MATCHES "address")
    message(FATAL_ERROR "TOVIK_SANITIZE: thread cannot be combined with address")
  endif()
  # A report reads only line tables (-g1); -O1 instead of -O2 halves the
  # compile time of instrumented code, and tests run about as fast.
  add_compile_options(-fsanitize=${TOVIK_SANITIZE} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=${TOVIK_SANITIZE})
  # GCC's flow analysis sees the checks' extra branches as uninitialised reads.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
    # Asio's handler memory uses fences ThreadSanitizer does not model; GCC
    # warns at every use. A report through that recycling may be a false one.
    if(TOVIK_SANITIZE MATCHES "thread")
      add_compile_options(-Wno-tsan)
    endif()
  endif()
  # Asio hands a finished handler's memory to the next one on the same
  # thread; without that recycling a report cannot come from the reuse.
  if(TOVIK_SANITIZE MATCHES "thread")
    add_compile_definitions(BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
  endif()
  if(TOVIK_SANITIZE MATCHES "undefined")
    # Any undefined-behaviour report fails the run instead of scrolling past.
    add_compile_options(-fno-sanitize-recover=undefined)
    # Clang 14 cannot emit the function-type check into split coroutines
    # ("Cannot represent a difference across sections").
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_compile_options(-fno-sanitize=function)
    endif()
  endif()
endif()
