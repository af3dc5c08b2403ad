# The engine's layers, lowest first: a module's sources and headers include only headers of
# their own layer and of the layers below it, a function declared in a header of
# include/engine is defined in a module of that header's layer, and no module calls a
# function defined in a higher layer.
# Run: cmake -DROOT=<tree> -P layers.cmake
#
#   0 interface      include/*.h, platform/        what host and engine share
#   1 host view      hostview/                     the host table, call wrappers, clock, text
#   2 numerics       specfun/, linalg/             special functions, quadrature, matrices
#   3 families       families/, rng/               family and link callbacks and their
#                                                  installation, the random streams, the
#                                                  engine's records
#   4 tables         tables/                       messages, output tables
#   5 runner         runner/                       the task runner and the worker threads
#   6 passes         passes/                       the task bodies over the observations
#   7 bases          qvstat/src/qvaddbasis/        points, knots, spline bases, plot data
#   8 fitting        qvstat/src/qvaddopt/          parametric, inner, outer, performance fits
#   9 entry          engine/                       entry points, instance, task table,
#                                                  set-up, the run driver
#
# A header of include/engine belongs to the layer named below; a header in a module's own
# directory to that module. The headers of include/ itself are the interface: the engine as a
# whole implements them, so their functions are defined at any layer.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "layers.cmake: ROOT is not set")
endif()

set(layer_names interface "host view" numerics families tables runner passes bases fitting entry)

set(modules hostview specfun linalg families rng tables runner passes qvstat/src/qvaddbasis
    qvstat/src/qvaddopt engine platform)
set(module_layer_hostview 1)
set(module_layer_specfun 2)
set(module_layer_linalg 2)
set(module_layer_families 3)
set(module_layer_rng 3)
set(module_layer_tables 4)
set(module_layer_runner 5)
set(module_layer_passes 6)
set(module_layer_qvstat/src/qvaddbasis 7)
set(module_layer_qvstat/src/qvaddopt 8)
set(module_layer_engine 9)
set(module_layer_platform 0)
set(module_layer_include/engine -1) # each header by the table below

set(header_layers
  qvadd_host.h 1
  qvsf.h 2 qvquad.h 2 qvmat_dense.h 2 qvmat_packed.h 2 dense_blas.h 2 packed_simd.h 2
  qvadd_family.h 3 qvadd_tweedie.h 3 qvnr.h 3 qvnr_families.h 3 qvadd_engine.h 3 qvadd_basis.h 3
  qvadd_model.h 3
  qvadd_messages.h 4 qvadd_tables.h 4
  qvadd_passes.h 6
  qvadd_points.h 7 qvadd_radial.h 7
  qvadd_fit.h 8 qvadd_inner.h 8 qvadd_outer.h 8 qvadd_perf.h 8 qvadd_smooth_search.h 8
  qvadd_summary.h 8
  qvadd_setup.h 9)
list(LENGTH header_layers n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET header_layers ${i} h)
  list(GET header_layers ${j} l)
  set(header_layer_${h} ${l})
endforeach()

# Every header of include/engine needs a layer.
set(failures "")
file(GLOB engine_headers RELATIVE ${ROOT}/include/engine ${ROOT}/include/engine/*.h)
foreach(h ${engine_headers})
  if(NOT DEFINED header_layer_${h})
    string(APPEND failures "  include/engine/${h} has no layer in tests/boundary/layers.cmake\n")
  endif()
endforeach()

# The layer of an included name seen from module `mod`; -2 for what is no engine header.
function(include_layer name mod out)
  get_filename_component(base ${name} NAME)
  get_filename_component(dir ${name} DIRECTORY)
  if(dir AND NOT dir MATCHES "^\\.")
    foreach(m ${modules})
      if(dir STREQUAL m OR dir MATCHES "^${m}$")
        set(${out} ${module_layer_${m}} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endif()
  if(DEFINED header_layer_${base})
    set(${out} ${header_layer_${base}} PARENT_SCOPE)
  elseif(EXISTS ${ROOT}/include/${base})
    set(${out} 0 PARENT_SCOPE)
  else()
    set(${out} -2 PARENT_SCOPE) # the module's own header or a generated one
  endif()
endfunction()

function(check_file path own)
  set(found "${failures}")
  file(STRINGS ${ROOT}/${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
    include_layer(${name} ${mod} l)
    if(l GREATER own)
      list(GET layer_names ${own} from)
      list(GET layer_names ${l} to)
      string(APPEND found "  ${path} (layer ${own}, ${from}) includes ${name} (layer ${l}, ${to})\n")
    endif()
  endforeach()
  set(failures "${found}" PARENT_SCOPE)
endfunction()

foreach(mod ${modules} include/engine)
  if(NOT IS_DIRECTORY ${ROOT}/${mod})
    continue()
  endif()
  file(GLOB files RELATIVE ${ROOT} ${ROOT}/${mod}/*.cpp ${ROOT}/${mod}/*.h ${ROOT}/${mod}/*.c)
  foreach(f ${files})
    if(mod STREQUAL "include/engine")
      get_filename_component(h ${f} NAME)
      if(NOT DEFINED header_layer_${h})
        continue()
      endif()
      set(own ${header_layer_${h}})
    else()
      set(own ${module_layer_${mod}})
    endif()
    check_file(${f} ${own})
  endforeach()
endforeach()

# Definitions: a function declared in a header of include/engine is defined in a module of
# the header's layer. A declaration or definition is taken from a line that starts a function
# head in the first column, the name beginning with one of the engine's prefixes.
#
# Calls: no module calls a function defined in a module of a higher layer, whichever header
# declares it (the interface headers of include/ too, which reach every layer). Each function
# declared in a header of include/ or include/engine is placed at the layer of the module
# that defines it; every call "name(" in a module's sources, comments left out, is held to
# it. A call through a member (". name(" or "-> name(") is a table's slot, not the function.
set(head_regex "^[A-Za-z_][A-Za-z0-9_:<>,*& ]*[ *&]((qv|sf|quad|mat|fam)[A-Za-z0-9_]*)\\(")
file(GLOB interface_headers ${ROOT}/include/*.h ${ROOT}/include/engine/*.h)
foreach(path ${interface_headers})
  get_filename_component(h ${path} NAME)
  get_filename_component(dir ${path} DIRECTORY)
  get_filename_component(dir ${dir} NAME)
  file(STRINGS ${path} lines REGEX "${head_regex}")
  foreach(line ${lines})
    if(line MATCHES "^(typedef|using|return|struct|#)")
      continue()
    endif()
    string(REGEX REPLACE "${head_regex}.*" "\\1" name "${line}")
    set(declared_${name} 1)
    if(dir STREQUAL "engine" AND DEFINED header_layer_${h})
      set(declared_in_${name} ${h})
    endif()
  endforeach()
endforeach()
foreach(mod ${modules})
  if(NOT IS_DIRECTORY ${ROOT}/${mod})
    continue()
  endif()
  file(GLOB files RELATIVE ${ROOT} ${ROOT}/${mod}/*.cpp ${ROOT}/${mod}/*.c)
  foreach(f ${files})
    file(STRINGS ${ROOT}/${f} lines REGEX "${head_regex}")
    foreach(line ${lines})
      if(line MATCHES ";[ \t]*$" OR line MATCHES "^(typedef|using|return|struct|#)")
        continue()
      endif()
      string(REGEX REPLACE "${head_regex}.*" "\\1" name "${line}")
      if(NOT DEFINED declared_${name})
        continue()
      endif()
      set(have ${module_layer_${mod}})
      set(defined_layer_${name} ${have})
      set(defined_file_${name} ${f})
      if(NOT DEFINED declared_in_${name})
        continue()
      endif()
      set(h ${declared_in_${name}})
      set(want ${header_layer_${h}})
      if(NOT want EQUAL have)
        list(GET layer_names ${have} at)
        list(GET layer_names ${want} of)
        string(APPEND failures
          "  ${f} (layer ${have}, ${at}) defines ${name} of ${h} (layer ${want}, ${of})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
foreach(mod ${modules})
  if(NOT IS_DIRECTORY ${ROOT}/${mod})
    continue()
  endif()
  set(own ${module_layer_${mod}})
  file(GLOB files RELATIVE ${ROOT} ${ROOT}/${mod}/*.cpp ${ROOT}/${mod}/*.h ${ROOT}/${mod}/*.c)
  foreach(f ${files})
    file(STRINGS ${ROOT}/${f} lines)
    set(seen "")
    foreach(line ${lines})
      string(REGEX REPLACE "//.*" "" line "${line}")
      if(line MATCHES "^[ \t]*(/?\\*)")
        continue() # a line of a block comment
      endif()
      string(REGEX MATCHALL "(^|[^A-Za-z0-9_.>])(qv|sf|quad|mat|fam)[A-Za-z0-9_]*[ \t]*\\(" calls
             "${line}")
      foreach(call ${calls})
        string(REGEX REPLACE "^[^A-Za-z_]*([A-Za-z0-9_]+).*" "\\1" name "${call}")
        if(NOT DEFINED defined_layer_${name} OR name IN_LIST seen)
          continue()
        endif()
        set(l ${defined_layer_${name}})
        if(l GREATER own)
          list(APPEND seen ${name})
          list(GET layer_names ${own} from)
          list(GET layer_names ${l} to)
          string(APPEND failures "  ${f} (layer ${own}, ${from}) calls ${name}, defined in "
                                 "${defined_file_${name}} (layer ${l}, ${to})\n")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "layering: includes reach above their layer, definitions sit outside "
                      "their header's layer or calls reach up\n${failures}")
endif()
message(STATUS "layering: every include stays within its layer or below, every definition at "
               "its header's layer, every call within its layer or below")
