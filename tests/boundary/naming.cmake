# The naming rule of .clang-tidy (readability-identifier-naming) must catch what it is there
# to catch: clang-tidy runs over a small source with one name of each kind that breaks the rule
# beside one that keeps it, and must name every breach and nothing else.
# Run: cmake -DTIDY=<clang-tidy> -DCONFIG=<.clang-tidy> -DWORK=<dir> -P naming.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v TIDY CONFIG WORK)
  if(NOT ${v})
    message(FATAL_ERROR "naming.cmake: ${v} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK})
set(src ${WORK}/names.cpp)
file(WRITE ${src} [=[
#define QVADD_KEPT_MACRO 1
#define QV_KEPT_STATUS 0u
#define BROKEN_MACRO 2
enum QVADDKeptEnum { QVADD_KEPT_ONE = 1, BROKEN_ENUMERATOR = 2 };
enum class KeptScoped { KeptValue, broken_value };
struct KeptType {
    int keptMember;
    int Broken_member;
};
struct broken_type {};
int qvaddKeptFunction() { return 0; }
int BrokenFunction() { return 1; }
int g_keptGlobal = 0;
int brokenGlobal = 0;
constexpr int kKeptConstant = 1;
constexpr int brokenConstant = 2;
int keptCaller(int keptParameter, int broken_parameter, int Wprev, int Broken_upper) {
    const int A = keptParameter; // a matrix-style name is kept
    const double x_h = 1.0, x_l = 0.0; // the parts of a double-double
    int broken_local = broken_parameter + Wprev + Broken_upper;
    return A + broken_local + qvaddKeptFunction() + BrokenFunction() + kKeptConstant +
           brokenConstant + g_keptGlobal + brokenGlobal + static_cast<int>(x_h + x_l);
}
]=])
execute_process(
  COMMAND ${TIDY} --config-file=${CONFIG} --checks=-*,readability-identifier-naming --quiet ${src}
          -- -std=c++20
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(REGEX MATCHALL "invalid case style for [a-z ]+ '[A-Za-z0-9_]+'" found "${out}")
set(names "")
foreach(f ${found})
  string(REGEX REPLACE ".*'([A-Za-z0-9_]+)'" "\\1" n "${f}")
  list(APPEND names ${n})
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(want BROKEN_ENUMERATOR BROKEN_MACRO BrokenFunction Broken_member Broken_upper brokenConstant
         brokenGlobal broken_local broken_parameter broken_type broken_value)
list(SORT want)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "naming rule: flagged [${names}], want [${want}]\n${out}\n${err}")
endif()
message(STATUS "naming rule: every broken name flagged, every kept one passed")
