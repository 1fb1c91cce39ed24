# libFuzzer targets. libFuzzer comes with clang while the main build may
# use gcc, so a fuzz target is compiled by clang through custom commands of
# its own, whatever CMAKE_C_COMPILER is, with the fuzzer's coverage and
# AddressSanitizer + UndefinedBehaviorSanitizer; CTest then runs it for
# CORVANTIS_FUZZ_SECONDS over its seed corpus and regression inputs.
#
#   corvantis_fuzz_target(NAME
#     HARNESS file.c|file.cc        defines LLVMFuzzerTestOneInput
#     SOURCES ...                   the code under test, compiled beside it
#     INCLUDES ...                  include directories
#     PACKAGES ...                  pkg-config modules to compile and link with
#     LIBRARIES ...                 further linker arguments, e.g. -lpthread
#     CORPUS ...                    seed and regression folders, read only
#     [MAX_LEN bytes] [INPUT_TIMEOUT seconds] [RSS_LIMIT_MB megabytes])
#
# What a run finds (new inputs, and the crashing one) goes to
# <build>/fuzz-work/NAME, never into the source tree. A target exists only
# with CORVANTIS_TESTS and a clang; it is left out of the sanitizer build,
# since its binary is the same there and the plain test build runs it.

set(CORVANTIS_FUZZ_SECONDS 10 CACHE STRING "How long CTest runs each fuzz target")
find_program(CORVANTIS_FUZZ_CLANG NAMES clang DOC "clang that builds the libFuzzer targets")
find_program(CORVANTIS_FUZZ_CLANGXX NAMES clang++ DOC "clang++ that builds the libFuzzer targets")
if(NOT CORVANTIS_TESTS)
  set(CORVANTIS_FUZZ_ENABLED OFF)
elseif(CORVANTIS_SANITIZE)
  set(CORVANTIS_FUZZ_ENABLED OFF)
  message(STATUS "fuzz targets: left to the plain test build, which builds and runs them with their own sanitizers")
elseif(NOT CORVANTIS_FUZZ_CLANG OR NOT CORVANTIS_FUZZ_CLANGXX)
  set(CORVANTIS_FUZZ_ENABLED OFF)
  message(STATUS "fuzz targets: skipped, no clang and clang++ found (libFuzzer comes with clang)")
else()
  set(CORVANTIS_FUZZ_ENABLED ON)
  message(STATUS "fuzz targets: built by ${CORVANTIS_FUZZ_CLANG}, run for ${CORVANTIS_FUZZ_SECONDS} s each")
endif()

# Coverage and sanitizers go into every object; libFuzzer's main joins at
# the link only. Warnings are not errors here: clang's set differs from the
# main build's, which already holds the code under test to -Werror.
set(CORVANTIS_FUZZ_COMPILE_FLAGS -g -O1 -Wall -Wextra -fno-omit-frame-pointer -D_GNU_SOURCE
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
set(CORVANTIS_FUZZ_LINK_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# pkg-config answers from its cache after the first look-up of a module.
function(corvantis_fuzz_package module)
  string(MAKE_C_IDENTIFIER "CORVANTIS_FUZZ_PKG_${module}" prefix)
  pkg_check_modules(${prefix} REQUIRED QUIET ${module})
  set(fuzz_package_cflags ${${prefix}_CFLAGS} PARENT_SCOPE)
  set(fuzz_package_libs ${${prefix}_LINK_LIBRARIES} PARENT_SCOPE)
endfunction()

function(corvantis_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "HARNESS;MAX_LEN;INPUT_TIMEOUT;RSS_LIMIT_MB"
    "SOURCES;INCLUDES;PACKAGES;LIBRARIES;CORPUS")
  if(NOT CORVANTIS_FUZZ_ENABLED)
    return()
  endif()
  if(NOT FUZZ_HARNESS)
    message(FATAL_ERROR "corvantis_fuzz_target(${name}): HARNESS is required")
  endif()
  if(NOT FUZZ_INPUT_TIMEOUT)
    set(FUZZ_INPUT_TIMEOUT 10)
  endif()
  if(NOT FUZZ_RSS_LIMIT_MB)
    set(FUZZ_RSS_LIMIT_MB 2048)
  endif()

  set(flags ${CORVANTIS_FUZZ_COMPILE_FLAGS})
  foreach(dir IN LISTS FUZZ_INCLUDES)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND flags "-I${dir}")
  endforeach()
  set(libs ${FUZZ_LIBRARIES})
  foreach(module IN LISTS FUZZ_PACKAGES)
    corvantis_fuzz_package(${module})
    list(APPEND flags ${fuzz_package_cflags})
    list(APPEND libs ${fuzz_package_libs})
  endforeach()

  # One object per source and set of flags: targets of one folder that
  # share the code under test compile it once. The target that declared an
  # object first builds it; the others wait for that target, so that make
  # never runs one rule twice at the same time.
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fuzz-objects")
  set(objects)
  set(owners)
  set(cxx OFF)
  foreach(source IN LISTS FUZZ_HARNESS FUZZ_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    if(source MATCHES "\\.c$")
      set(compiler "${CORVANTIS_FUZZ_CLANG}")
      set(standard -std=c17)
    else()
      set(compiler "${CORVANTIS_FUZZ_CLANGXX}")
      set(standard -std=c++20)
      set(cxx ON)
    endif()
    string(MD5 key "${source};${standard};${flags}")
    string(SUBSTRING "${key}" 0 12 key)
    cmake_path(GET source STEM stem)
    set(object "${CMAKE_CURRENT_BINARY_DIR}/fuzz-objects/${stem}-${key}.o")
    get_property(owner DIRECTORY PROPERTY CORVANTIS_FUZZ_OBJECT_${key})
    if(owner)
      list(APPEND owners ${owner})
    else()
      set_property(DIRECTORY PROPERTY CORVANTIS_FUZZ_OBJECT_${key} ${name})
      cmake_path(RELATIVE_PATH source BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE shown)
      add_custom_command(OUTPUT "${object}"
        COMMAND "${compiler}" ${standard} ${flags} -MD -MF "${object}.d" -c "${source}" -o "${object}"
        DEPENDS "${source}"
        DEPFILE "${object}.d"
        COMMENT "Compiling ${shown} for fuzzing"
        VERBATIM COMMAND_EXPAND_LISTS)
    endif()
    list(APPEND objects "${object}")
  endforeach()

  if(cxx)
    set(linker "${CORVANTIS_FUZZ_CLANGXX}")
  else()
    set(linker "${CORVANTIS_FUZZ_CLANG}")
  endif()
  set(binary "${CORVANTIS_TEST_OUTPUT_DIR}/${name}")
  add_custom_command(OUTPUT "${binary}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CORVANTIS_TEST_OUTPUT_DIR}"
    COMMAND "${linker}" ${CORVANTIS_FUZZ_LINK_FLAGS} ${objects} ${libs} -o "${binary}"
    DEPENDS ${objects}
    COMMENT "Linking fuzz target ${name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${name} ALL DEPENDS "${binary}")
  if(owners)
    list(REMOVE_DUPLICATES owners)
    add_dependencies(${name} ${owners})
  endif()

  set(corpus)
  foreach(dir IN LISTS FUZZ_CORPUS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    if(NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "corvantis_fuzz_target(${name}): corpus folder ${dir} does not exist")
    endif()
    list(APPEND corpus "${dir}")
  endforeach()
  set(max_len)
  if(FUZZ_MAX_LEN)
    set(max_len "-max_len=${FUZZ_MAX_LEN}")
  endif()
  # libFuzzer writes new inputs into the first folder only, so the
  # source folders behind it stay as they are.
  set(work "${CMAKE_BINARY_DIR}/fuzz-work/${name}")
  file(MAKE_DIRECTORY "${work}/found")
  add_test(NAME ${name}
    COMMAND "${binary}" -max_total_time=${CORVANTIS_FUZZ_SECONDS} -timeout=${FUZZ_INPUT_TIMEOUT}
      -rss_limit_mb=${FUZZ_RSS_LIMIT_MB} ${max_len} -print_final_stats=1 "-artifact_prefix=${work}/"
      "${work}/found" ${corpus})
  # A surrounding test run may preload gcc's sanitizer runtime for Node;
  # the fuzz target brings clang's own.
  math(EXPR timeout "${CORVANTIS_FUZZ_SECONDS} + 240")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz
    ENVIRONMENT "LD_PRELOAD=;ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
