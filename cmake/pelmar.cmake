# Helpers shared by every folder's CMakeLists.
#
# pelmar_tests(<target> <dir> [DEPS ...] [DB_DEPS ...]) looks for the tests beside a library's sources:
#   *_test.cpp    unit tests (label unit, no database)
#   *_dbtest.cpp  tests against the private PostgreSQL cluster (label db)
#   *_stresstest.cpp  long races against that cluster (label stress, 3600 s each; scripts/test runs them)
# and builds one test program per kind, registering each GoogleTest case with CTest. DEPS go into every
# program, DB_DEPS into the database ones only; all see tests/support (pelmar_testsupport), and the database
# ones link its fixtures (pelmar_testinstance, with pelmar_testdb).
# scripts/test runs two jobs a core, since a database test mostly waits on PostgreSQL. A unit test keeps its
# core busy, so it counts as two jobs; a race drives 32 sessions at once, so it counts as three: while the
# four races run, the rest of the suite gets the jobs it got at one job a core.
function(pelmar_tests name dir)
  cmake_parse_arguments(PT "" "" "DEPS;DB_DEPS" ${ARGN})
  file(GLOB unit_srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB db_srcs CONFIGURE_DEPENDS ${dir}/*_dbtest.cpp)
  # A ThreadSanitizer tree that runs named suites alone builds only the unit sources that hold them; a
  # program that holds none stays whole (other folders name it), and that stage does not build it.
  if(PELMAR_TSAN AND PELMAR_TSAN_SUITES)
    list(JOIN PELMAR_TSAN_SUITES "|" suites)
    set(kept "")
    foreach(src IN LISTS unit_srcs)
      file(STRINGS ${src} hits REGEX "^TEST(_F|_P)?\\((${suites}),")
      if(hits)
        list(APPEND kept ${src})
      endif()
    endforeach()
    if(kept)
      set(unit_srcs ${kept})
    endif()
  endif()
  if(unit_srcs)
    add_executable(${name}_unit_tests ${unit_srcs})
    target_link_libraries(${name}_unit_tests PRIVATE ${PT_DEPS} pelmar_testsupport GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name}_unit_tests
      PROPERTIES LABELS unit PROCESSORS 2 ENVIRONMENT "${PELMAR_TEST_PATHS}"
                 ENVIRONMENT_MODIFICATION "${PELMAR_TEST_ENV}"
      DISCOVERY_TIMEOUT 60)
  endif()
  if(db_srcs)
    add_executable(${name}_db_tests ${db_srcs})
    target_link_libraries(${name}_db_tests PRIVATE ${PT_DEPS} ${PT_DB_DEPS} pelmar_testinstance GTest::gtest
                          GTest::gtest_main)
    gtest_discover_tests(${name}_db_tests
      PROPERTIES LABELS db FIXTURES_REQUIRED pg
                 ENVIRONMENT "${PELMAR_TEST_PATHS}"
                 ENVIRONMENT_MODIFICATION "${PELMAR_TEST_ENV}"
      DISCOVERY_TIMEOUT 60)
  endif()
  file(GLOB stress_srcs CONFIGURE_DEPENDS ${dir}/*_stresstest.cpp)
  if(stress_srcs)
    add_executable(${name}_stress_tests ${stress_srcs})
    target_link_libraries(${name}_stress_tests PRIVATE ${PT_DEPS} ${PT_DB_DEPS} pelmar_testinstance GTest::gtest
                          GTest::gtest_main)
    gtest_discover_tests(${name}_stress_tests
      PROPERTIES LABELS stress PROCESSORS 3 FIXTURES_REQUIRED pg TIMEOUT 3600
                 ENVIRONMENT "${PELMAR_TEST_PATHS}"
                 ENVIRONMENT_MODIFICATION "${PELMAR_TEST_ENV}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Sanitizer settings of every test process: allocations that libraries keep for the life of the process
# (scripts/lsan.supp) are not leaks of the code under test.
# (one ENVIRONMENT_MODIFICATION entry, so that it survives the list handling of gtest_discover_tests)
set(PELMAR_TEST_ENV "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")

# The programs, libraries and folders of the build that tests and benchmarks run or read are named at run time,
# never in a compile definition, so that a compiler cache serves a clone at any path whole (ccache's base folder makes
# the include folders relative): pelmar_build_path(NAME PATH) adds a line NAME=PATH (generator expressions allowed)
# to the build's paths file (tests/support/build_paths.h reads it). Every test finds the file through the one
# variable of its ENVIRONMENT, PELMAR_BUILD_PATHS (the entry PELMAR_TEST_PATHS; gtest_discover_tests passes no list
# there); scripts/bench sets it for the benchmarks.
set(PELMAR_BUILD_PATHS_FILE ${CMAKE_BINARY_DIR}/build_paths)
set(PELMAR_TEST_PATHS "PELMAR_BUILD_PATHS=${PELMAR_BUILD_PATHS_FILE}")
function(pelmar_build_path name path)
  set_property(GLOBAL APPEND PROPERTY PELMAR_BUILD_PATHS "${name}=${path}")
endfunction()
# Writes the file; called once, after every folder has added its lines.
function(pelmar_write_build_paths)
  get_property(lines GLOBAL PROPERTY PELMAR_BUILD_PATHS)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${PELMAR_BUILD_PATHS_FILE} CONTENT "${text}\n")
endfunction()

# Library sources of a folder: every .cpp that is not a test.
function(pelmar_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER all EXCLUDE REGEX "_(db|stress)?test\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Test programs compile their files in batches of PELMAR_TEST_BATCH: a file per batch in the build tree that
# includes them by their paths relative to it, so that the compiler cache finds a batch again in a clone
# elsewhere. (0: every file alone.)
set(PELMAR_TEST_BATCH 6 CACHE STRING "Test files compiled as one (0: each alone)")
function(pelmar_batch_sources target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_target_property(bin_dir ${target} BINARY_DIR)
  set(kept "")
  set(batch "")
  set(batches "")
  foreach(src IN LISTS srcs)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${src_dir} OUTPUT_VARIABLE path)
    if(path MATCHES "_(db|stress)?test\\.cpp$")
      list(APPEND batch ${path})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(LENGTH batch n)
  if(n LESS 2)
    return()
  endif()
  math(EXPR last "${n} - 1")
  set(number 0)
  foreach(first RANGE 0 ${last} ${PELMAR_TEST_BATCH})
    list(SUBLIST batch ${first} ${PELMAR_TEST_BATCH} files)
    set(text "")
    foreach(path IN LISTS files)
      file(RELATIVE_PATH rel ${bin_dir}/${target}_batches ${path})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    set(out ${bin_dir}/${target}_batches/batch_${number}.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
    list(APPEND batches ${out})
    math(EXPR number "${number} + 1")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  # A test file's fixtures in an anonymous namespace stay its own when a batch includes it: the compiler's warning
  # for such types in an included file does not apply.
  set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
endfunction()

function(pelmar_batch_test_programs dir)
  if(PELMAR_TEST_BATCH LESS 2)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      pelmar_batch_sources(${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pelmar_batch_test_programs(${sub})
  endforeach()
endfunction()
