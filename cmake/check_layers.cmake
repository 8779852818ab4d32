# The layers of the sources: each folder includes only from the folders named
# for it here (and from itself), and only the binders and the module entry
# include the table of binders. Run at every build; a source that reaches
# above its layer or sideways fails the build.
#   cmake -DSOURCE_DIR=<tree> -P check_layers.cmake
#
# Every include is read, whatever its form: quotes or angle brackets, spaces
# around the "#", a directive continued on the next line. A name is taken as
# the compiler would take it from the source root (after "." and ".." are
# resolved), so "./orv_core/x" is orv_core/x. A quoted include that climbs out
# of its file's folder ("../x.hpp") and an absolute path are refused outright:
# sources name what they use from the root. An include the check cannot read
# (a macro, a comment inside the directive) is refused too.
cmake_minimum_required(VERSION 3.18)

# What each layer uses besides itself, and nothing more: widen a list only
# when a source needs it.
set(ALLOWED_core "")
set(ALLOWED_normalization "core")
set(ALLOWED_analysis "core;normalization")
set(ALLOWED_openapi "core")
set(ALLOWED_ml_service "core;normalization;analysis;openapi")
set(ALLOWED_exchange "core")
set(ALLOWED_api_firewall "core;openapi")
set(ALLOWED_management "core")
# The core module's entry (orv_core/module.cpp) and the table of binders.
set(ALLOWED_entry "core")
# The main program reads the item synchronization's typed result; it reaches
# everything else through the core module's names.
set(ALLOWED_orv "core;exchange")

# The layer of a path under the source root, or "" outside the sources:
# orv_core/<folder>/... is <folder>, orv_core/<file> the core module's entry,
# orv/... the main program.
function(layer_of path out)
  if(path MATCHES "^orv_core/([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  elseif(path MATCHES "^orv_core/[^/]+$")
    set(${out} entry PARENT_SCOPE)
  elseif(path MATCHES "^orv/")
    set(${out} orv PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# `path` with its "." and ".." parts resolved; ".." parts that climb above
# the start are kept at its front.
function(normal_path path out)
  string(REPLACE "/" ";" parts "${path}")
  set(kept "")
  foreach(part IN LISTS parts)
    if(part STREQUAL "" OR part STREQUAL ".")
      continue()
    endif()
    list(LENGTH kept count)
    if(part STREQUAL ".." AND count GREATER 0)
      list(GET kept -1 last)
      if(NOT last STREQUAL "..")
        list(POP_BACK kept)
        continue()
      endif()
    endif()
    list(APPEND kept "${part}")
  endforeach()
  list(JOIN kept "/" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/orv_core/* ${SOURCE_DIR}/orv/*)
list(FILTER sources INCLUDE REGEX "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|ipp|inc|tpp)$")
list(SORT sources)
set(faults "")
foreach(source IN LISTS sources)
  layer_of(${source} layer)
  get_filename_component(name ${source} NAME)
  get_filename_component(folder ${source} DIRECTORY)
  file(READ ${SOURCE_DIR}/${source} text)
  # The lines as the compiler sees them: continued lines joined, and nothing
  # left that CMake's lists would take as a separator or a bracket.
  string(REGEX REPLACE "\\\\\r?\n" "" text "${text}")
  string(REGEX REPLACE "[];[]" " " text "${text}")
  # An include directive ("%:" is the digraph of "#"), or a directive that
  # opens with a comment, which could hide one.
  string(REGEX MATCHALL
    "(^|\n)[ \t]*(#|%:)[ \t]*((include|include_next|import)([^a-zA-Z0-9_\n][^\n]*)?|/[*][^\n]*)"
    lines "${text}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line MATCHES "^(#|%:)[ \t]*[a-z_]+[ \t]*([<\"])([^>\"]+)[>\"][ \t]*(/[/*].*)?$")
      list(APPEND faults "${source}: ${line} (an include the layer check cannot read)")
      continue()
    endif()
    set(quoted OFF)
    if(CMAKE_MATCH_2 STREQUAL "\"")
      set(quoted ON)
    endif()
    set(written ${CMAKE_MATCH_3})
    if(written MATCHES "^/")
      list(APPEND faults "${source}: ${line} (an absolute path: name it from the source root)")
      continue()
    endif()
    # A quoted name is looked for in the file's folder first: climbing out of
    # it reaches whatever lies there, whichever layer it is.
    if(quoted AND written MATCHES "(^|/)\\.\\.(/|$)")
      normal_path("${folder}/${written}" resolved)
      string(FIND "${resolved}/" "${folder}/" at)
      if(NOT at EQUAL 0)
        list(APPEND faults "${source}: ${line} (a relative include out of its folder: name it from the source root)")
        continue()
      endif()
    endif()
    normal_path("${written}" target)
    if(target STREQUAL "orv_core/binders.hpp")
      if(NOT layer STREQUAL "entry" AND NOT (source MATCHES "^orv_core/" AND name MATCHES "^bind_[a-z_]+\\.cpp$"))
        list(APPEND faults "${source}: ${line} (only binders include it)")
      endif()
      continue()
    endif()
    layer_of("${target}" used)
    if(used STREQUAL "" AND target MATCHES "^\\.\\.(/|$)" AND NOT quoted)
      list(APPEND faults "${source}: ${line} (names a file above the source root)")
    elseif(NOT used STREQUAL "" AND NOT used STREQUAL layer AND NOT used IN_LIST ALLOWED_${layer})
      list(JOIN ALLOWED_${layer} " " allowed)
      list(APPEND faults "${source}: ${line} (${layer} may include from: ${layer} ${allowed})")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across layers:\n  ${text}")
endif()
