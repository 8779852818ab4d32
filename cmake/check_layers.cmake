# The layers of the sources: each folder includes only from the folders named
# for it here (and from itself), and only the binders and the module entry
# include the table of binders. Run at every build; a source that reaches
# above its layer or sideways fails the build.
#   cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
cmake_minimum_required(VERSION 3.18)
set(ALLOWED_core "")
set(ALLOWED_normalization "core")
set(ALLOWED_analysis "core;normalization")
set(ALLOWED_openapi "core;analysis")
set(ALLOWED_ml_service "core;normalization;analysis;openapi")
set(ALLOWED_exchange "core")
set(ALLOWED_api_firewall "core;openapi")
set(ALLOWED_management "core")
# The main program reads the item synchronization's typed result; it reaches
# everything else through the core module's names.
set(ALLOWED_orv "core;exchange")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/orv_core/*.cpp ${SOURCE_DIR}/orv_core/*.hpp ${SOURCE_DIR}/orv/*.cpp ${SOURCE_DIR}/orv/*.hpp)
set(faults "")
foreach(source IN LISTS sources)
  if(source MATCHES "^orv_core/([a-z_]+)/")
    set(layer ${CMAKE_MATCH_1})
  elseif(source MATCHES "^orv/")
    set(layer orv)
  else()
    continue()  # the module entry and the table of binders
  endif()
  get_filename_component(name ${source} NAME)
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^#include \"orv_core/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"orv_core/([^\"]+)\"" _ "${line}")
    set(target ${CMAKE_MATCH_1})
    if(target STREQUAL "binders.hpp")
      if(NOT name MATCHES "^bind_[a-z_]+\\.cpp$")
        list(APPEND faults "${source}: ${line} (only binders include it)")
      endif()
      continue()
    endif()
    string(REGEX MATCH "^[a-z_]+" used "${target}")
    if(NOT used STREQUAL layer AND NOT used IN_LIST ALLOWED_${layer})
      list(APPEND faults "${source}: ${line} (${layer} may include from: ${layer} ${ALLOWED_${layer}})")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across layers:\n  ${text}")
endif()
