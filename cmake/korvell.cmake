# Build helpers shared by every folder: warnings, sanitizers, and one call a target kind.

set(KORVELL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wold-style-cast -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(KORVELL_WERROR)
  list(APPEND KORVELL_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports overlapping and overlong copies inside std::string and std::vector of its
# own library, and null pointers in its containers, that cannot happen (its bugs 105329, 105651,
# 107852): not reported in an optimised build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(APPEND KORVELL_WARNINGS -Wno-restrict -Wno-stringop-overread -Wno-stringop-overflow -Wno-array-bounds -Wno-null-dereference)
endif()

if(KORVELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVELL_TSAN)
  # GCC warns that the sanitizer does not model a bare fence; the ring fence only orders atomic
  # loads and stores, which the sanitizer sees.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Every source folder includes from src/ and from the generated message constants.
function(korvell_target_defaults target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KORVELL_WARNINGS}>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
endfunction()

# korvell_library(NAME [SHARED] SOURCES ... LIBS ...)
function(korvell_library name)
  cmake_parse_arguments(ARG "SHARED;INTERFACE" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KORVELL_STAGE})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  korvell_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# korvell_program(NAME SOURCES ... LIBS ...): a program of the install directory, built into stage/bin.
function(korvell_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  korvell_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KORVELL_STAGE}
                                           BUILD_RPATH "$ORIGIN")
endfunction()

# korvell_test(NAME LABEL component SOURCES ... LIBS ... [LAB]): a GoogleTest program; each test
# carries its component's folder name as a label, whole-system tests also "lab".
function(korvell_test name)
  cmake_parse_arguments(ARG "LAB" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  korvell_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Fixtures that several test folders share are included by their path under tests/.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(labels ${ARG_LABEL})
  if(ARG_LAB)
    list(APPEND labels lab)
  else()
    list(APPEND labels unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Labels go on the folder, since discovered tests cannot take a list of them: a folder of tests
  # belongs to one component, and lab tests live in folders of their own.
  set_property(DIRECTORY APPEND PROPERTY LABELS ${labels})
  target_compile_definitions(${name} PRIVATE KORVELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             KORVELL_STAGE_DIR="${KORVELL_STAGE}")
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
endfunction()

include(GoogleTest)

# korvell_fuzz(NAME SOURCES ... LIBS ...): a target of `make fuzz` around LLVMFuzzerTestOneInput.
# With KORVELL_FUZZ it is a libFuzzer program; otherwise it replays tests/fuzz/corpus/NAME as a
# unit test, so that every build runs what the fuzzer once found.
function(korvell_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  korvell_target_defaults(fuzz_${name})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(KORVELL_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets fuzz_${name})
  else()
    target_sources(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay.cc)
    add_test(NAME fuzz.${name} COMMAND fuzz_${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS "fuzz;unit" TIMEOUT 120)
  endif()
endfunction()
