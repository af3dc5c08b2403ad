# Shared build helpers.

set(QVADD_WARNINGS -Wall -Wextra -Wunused-const-variable -Werror)

if(QVADD_SANITIZE STREQUAL "address")
  set(QVADD_SAN_FLAGS -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
elseif(QVADD_SANITIZE STREQUAL "thread")
  set(QVADD_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
else()
  set(QVADD_SAN_FLAGS "")
endif()
if(QVADD_SAN_FLAGS)
  add_compile_options(${QVADD_SAN_FLAGS})
  add_link_options(${QVADD_SAN_FLAGS})
  # At -O1 the instrumented code gives GCC false maybe-uninitialized warnings inside
  # libstdc++ (std::regex, std::function); the plain tree keeps the warning.
  list(APPEND QVADD_WARNINGS -Wno-maybe-uninitialized)
endif()

# lld links the test programs in about half the CPU time of the default linker.
find_program(QVADD_LLD ld.lld)
if(QVADD_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Sequential OpenBLAS with 32-bit integers (Debian's openblas-serial build).
find_library(QVADD_BLAS_LIB NAMES openblas
  PATHS /usr/lib/x86_64-linux-gnu/openblas-serial /usr/lib/openblas-serial
  NO_DEFAULT_PATH REQUIRED)
add_library(qvadd_blas INTERFACE)
target_link_libraries(qvadd_blas INTERFACE ${QVADD_BLAS_LIB})

# Reference LAPACK, for tests only (an oracle; never linked into the engine).
find_library(QVADD_LAPACK_LIB NAMES lapack PATHS /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

set_property(GLOBAL PROPERTY QVADD_ENGINE_OBJECTS "")

# qvadd_engine_part(<name> [FP_STRICT]): the sources of the calling directory become an
# object library linked into libqvadd.so and into the static test archive.
function(qvadd_engine_part name)
  cmake_parse_arguments(P "FP_STRICT" "" "" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/engine ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QVADD_WARNINGS} -fvisibility=hidden -fvisibility-inlines-hidden)
  if(P_FP_STRICT)
    target_compile_options(${name} PRIVATE -ffp-contract=off -fno-fast-math)
  endif()
  target_link_libraries(${name} PUBLIC qvplatform qvadd_blas)
  set_property(GLOBAL APPEND PROPERTY QVADD_ENGINE_OBJECTS ${name})
endfunction()

# Builds libqvadd.so (four exports) and qvadd_static (everything, for unit tests).
function(qvadd_link_engine)
  get_property(parts GLOBAL PROPERTY QVADD_ENGINE_OBJECTS)
  if(NOT parts)
    message(STATUS "qvadd: no engine sources yet")
    return()
  endif()
  set(objs "")
  foreach(p ${parts})
    list(APPEND objs $<TARGET_OBJECTS:${p}>)
  endforeach()
  add_library(qvadd SHARED ${objs})
  target_link_libraries(qvadd PRIVATE qvplatform qvadd_blas m)
  target_link_options(qvadd PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/engine/qvadd.map -Wl,--no-undefined)
  set_target_properties(qvadd PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/engine/qvadd.map)
  add_library(qvadd_static STATIC ${objs})
  target_include_directories(qvadd_static PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/engine ${PROJECT_SOURCE_DIR})
  target_link_libraries(qvadd_static PUBLIC qvplatform qvadd_blas m)
endfunction()

# qvadd_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENVIRONMENT ...] [SANITIZER_SKIP ...]
#             [LOCK] [PLAIN_ONLY]):
# one test program, one CTest entry <name>. Label "slow" marks the programs that run for many
# seconds: in the plain tree each of their gtest cases is an entry of its own,
# <name>.<Suite>.<Case>, so that ctest -j spreads them over the cores; the cases are listed when
# ctest starts (PRE_TEST), so a build never runs the programs. Any program runs in parts with
# --gtest_filter. Label "threads" marks programs that also run under ThreadSanitizer. LOCK: the
# program's cases never run at the same time as each other (as one entry they never do; LOCK
# keeps it so once the program is labelled slow).
# PLAIN_ONLY leaves the program out of the sanitizer trees: it compares functions with oracle
# tables at ordinary arguments, and those functions run under the sanitizers in the robustness
# programs (extreme and special arguments) and in every fit.
# SANITIZER_SKIP names cases (gtest patterns) that the sanitizer trees leave out: cases that
# check bits already checked in the plain tree, over code paths that other cases run.
# Target qvadd_tests_threads builds the programs of label "threads" alone (the TSan tree).
include(GoogleTest)
add_custom_target(qvadd_tests_threads)

# Compiling the tests is most of every tree's build: GoogleTest's header and the test bodies'
# expanded assertions. The test code compiles at -Og, since the tests' time goes to the code
# they test: the engine and the host stay at -O1 in the sanitizer trees (an instrumented test
# file costs 45% more there at -O1) and at -O2 with line tables in the plain tree, where the
# tests carry no debug information (GoogleTest names file and line itself). A precompiled
# GoogleTest header was tried and left out: 8 compilers at once spent more in the kernel
# faulting its 100 MB in than it saved in parsing. In the ASan tree the test code carries
# AddressSanitizer alone: UndefinedBehaviorSanitizer, which costs a third of such a file's
# compile, checks the engine's and the host's code, where undefined behaviour would matter.
set(QVADD_TEST_FLAGS ${QVADD_WARNINGS} -Og)
if(NOT QVADD_SAN_FLAGS)
  list(APPEND QVADD_TEST_FLAGS -g0)
elseif(QVADD_SANITIZE STREQUAL "address")
  list(APPEND QVADD_TEST_FLAGS -fno-sanitize=undefined,float-cast-overflow)
endif()

# Test helpers that many programs list in SOURCES: each is compiled once per tree, as an object
# library qvtest_<stem>, and its objects go into every program that lists it.
set(QVADD_SHARED_TEST_SOURCES
  ${PROJECT_SOURCE_DIR}/tests/engine_instance/test_support.cpp
  ${PROJECT_SOURCE_DIR}/tests/passes/pass_fixture.cpp)
function(qvadd_test_sources out)
  set(srcs "")
  foreach(s ${ARGN})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT abs IN_LIST QVADD_SHARED_TEST_SOURCES)
      list(APPEND srcs ${s})
      continue()
    endif()
    get_filename_component(stem ${abs} NAME_WE)
    set(obj qvtest_${stem})
    if(NOT TARGET ${obj})
      add_library(${obj} OBJECT ${abs})
      target_include_directories(${obj} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/engine ${PROJECT_SOURCE_DIR})
      target_compile_options(${obj} PRIVATE ${QVADD_TEST_FLAGS})
      target_compile_definitions(${obj} PRIVATE QVADD_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
      target_link_libraries(${obj} PRIVATE qvadd_static qvhost GTest::gtest)
    endif()
    list(APPEND srcs $<TARGET_OBJECTS:${obj}>)
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# Each test program's test_*.cpp files compile together, eight to a translation unit (CMake's
# unity build): GoogleTest's header and the engine's are then parsed once per eight files
# rather than once per file, which halves the CPU time of compiling the tests. So that files
# merged into one unit cannot see each other's helpers, each test_<stem>.cpp keeps all of its
# code in `namespace test_<stem> {`, and configuring fails on a file without it. Other sources
# (fixtures, fakes) compile on their own: the helpers in their anonymous namespaces would shadow
# like-named functions for the files merged after them. A fixture class in a file's anonymous
# namespace is a base of test classes in the file's own namespace; GCC warns of that only in an
# included file, which a merged file is, so the warning is off for the test code.
# -DQVADD_UNITY_TESTS=OFF compiles every file on its own, for a tree where one test file is
# edited again and again.
option(QVADD_UNITY_TESTS "Compile the test files of a program together" ON)
if(QVADD_UNITY_TESTS)
  list(APPEND QVADD_TEST_FLAGS -Wno-subobject-linkage)
endif()
function(qvadd_unity_sources target)
  if(NOT QVADD_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(s ${ARGN})
    if(s MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${abs} NAME_WE)
    if(NOT stem MATCHES "^test_")
      set_source_files_properties(${abs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    file(STRINGS ${abs} wrap REGEX "^namespace ${stem} {$" LIMIT_COUNT 1)
    if(NOT wrap)
      message(FATAL_ERROR "${abs}: its code must be inside `namespace ${stem} {`"
        " (the test files of a program compile together; see cmake/qvadd.cmake)")
    endif()
  endforeach()
endfunction()

function(qvadd_gtest name)
  cmake_parse_arguments(T "LOCK;PLAIN_ONLY" "" "SOURCES;LIBS;LABELS;ENVIRONMENT;SANITIZER_SKIP"
    ${ARGN})
  if(T_PLAIN_ONLY AND QVADD_SAN_FLAGS)
    return()
  endif()
  qvadd_test_sources(srcs ${T_SOURCES})
  add_executable(${name} ${srcs})
  qvadd_unity_sources(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/engine ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QVADD_TEST_FLAGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE QVADD_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  if("threads" IN_LIST T_LABELS)
    add_dependencies(qvadd_tests_threads ${name})
  endif()
  if(QVADD_SAN_FLAGS OR NOT "slow" IN_LIST T_LABELS)
    set(filter "")
    if(T_SANITIZER_SKIP AND QVADD_SAN_FLAGS)
      list(JOIN T_SANITIZER_SKIP ":" skip)
      set(filter "--gtest_filter=-${skip}")
    endif()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${filter})
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    if(T_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    return()
  endif()
  gtest_discover_tests(${name} EXTRA_ARGS --gtest_brief=1 TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # The properties are set by a script that runs after the listing: gtest_discover_tests'
  # own PROPERTIES cannot carry a list (two labels, two variables).
  set(props "")
  if(T_LABELS)
    string(APPEND props " LABELS [==[${T_LABELS}]==]")
  endif()
  if(T_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT [==[${T_ENVIRONMENT}]==]")
  endif()
  if(T_LOCK)
    string(APPEND props " RESOURCE_LOCK ${name}")
  endif()
  if(props)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${script} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()
