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
#
# The core is one layer to the subsystems, made of folders by concept
# (orv_core/core/<folder>/); among them no order is named, but none may reach,
# through the includes of its files, back to itself: folders that include one
# another in a circle fail with the includes that close it.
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

# The folder of a path in the core: orv_core/core/<folder>/... is <folder>; a
# file at the core's own root is the root, ".".
function(core_folder_of path out)
  if(path MATCHES "^orv_core/core/([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "." PARENT_SCOPE)
  endif()
endfunction()

get_filename_component(root "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE ${root} ${root}/orv_core/* ${root}/orv/*)
list(FILTER sources INCLUDE REGEX "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|ipp|inc|tpp)$")
list(SORT sources)
set(faults "")
foreach(source IN LISTS sources)
  layer_of(${source} layer)
  get_filename_component(name ${source} NAME)
  get_filename_component(folder ${source} DIRECTORY)
  file(READ ${root}/${source} text)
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
    set(why "")
    if(NOT line MATCHES "^(#|%:)[ \t]*[a-z_]+[ \t]*([<\"])([^>\"]+)[>\"][ \t]*(/[/*].*)?$")
      set(why "an include the layer check cannot read")
    else()
      set(quoted OFF)
      if(CMAKE_MATCH_2 STREQUAL "\"")
        set(quoted ON)
      endif()
      set(written ${CMAKE_MATCH_3})
      # The name as the compiler resolves it from the root, and (for a quoted
      # name, looked for in the file's folder first) from that folder.
      get_filename_component(from_root "${written}" ABSOLUTE BASE_DIR "${root}")
      file(RELATIVE_PATH target "${root}" "${from_root}")
      get_filename_component(from_folder "${written}" ABSOLUTE BASE_DIR "${root}/${folder}")
      string(FIND "${from_folder}/" "${root}/${folder}/" in_folder)
      layer_of("${target}" used)
      if(written MATCHES "^/")
        set(why "an absolute path: name it from the source root")
      elseif(quoted AND written MATCHES "(^|/)\\.\\.(/|$)" AND NOT in_folder EQUAL 0)
        # Climbing out of its folder reaches whatever lies there, whichever layer it is.
        set(why "a relative include out of its folder: name it from the source root")
      elseif(target STREQUAL "orv_core/binders.hpp")
        if(NOT layer STREQUAL "entry" AND NOT (source MATCHES "^orv_core/" AND name MATCHES "^bind_[a-z_]+\\.cpp$"))
          set(why "only binders include it")
        endif()
      elseif(used STREQUAL "" AND target MATCHES "^\\.\\.(/|$)" AND NOT quoted)
        set(why "names a file above the source root")
      elseif(NOT used STREQUAL "" AND NOT used STREQUAL layer AND NOT used IN_LIST ALLOWED_${layer})
        list(JOIN ALLOWED_${layer} " " allowed)
        set(why "${layer} may include from: ${layer} ${allowed}")
      endif()
    endif()
    if(why)
      list(APPEND faults "${source}: ${line} (${why})")
    elseif(layer STREQUAL "core" AND used STREQUAL "core")
      # An include from one of the core's folders into another: an edge of
      # the graph searched for circles below, with the includes that make it.
      core_folder_of(${source} from)
      core_folder_of(${target} to)
      if(NOT from STREQUAL to)
        list(APPEND core_edges "${from}>${to}")
        list(APPEND out_${from} ${to})
        list(APPEND by_${from}_to_${to} "${source}: ${line}")
      endif()
    endif()
  endforeach()
endforeach()

# Circles among the core's folders: folders that lead nowhere are taken away
# until none is left, or only folders on a circle and those leading into one.
set(left "")
foreach(edge IN LISTS core_edges)
  string(REPLACE ">" ";" ends "${edge}")
  list(APPEND left ${ends})
endforeach()
if(left)
  list(REMOVE_DUPLICATES left)
endif()
set(changed TRUE)
while(changed)
  set(changed FALSE)
  foreach(node IN LISTS left)
    set(leads FALSE)
    foreach(next IN LISTS out_${node})
      if(next IN_LIST left)
        set(leads TRUE)
        break()
      endif()
    endforeach()
    if(NOT leads)
      list(REMOVE_ITEM left ${node})
      set(changed TRUE)
    endif()
  endforeach()
endwhile()
if(left)
  # Every folder left leads to another one left: walking from the first one
  # comes back to a folder already met, which closes a circle.
  list(GET left 0 node)
  set(path "")
  while(NOT node IN_LIST path)
    list(APPEND path ${node})
    foreach(next IN LISTS out_${node})
      if(next IN_LIST left)
        set(node ${next})
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND path ${node} start)
  list(SUBLIST path ${start} -1 circle)
  list(APPEND circle ${node})
  list(JOIN circle " -> " shown)
  list(LENGTH circle n)
  math(EXPR last "${n} - 2")
  foreach(i RANGE 0 ${last})
    math(EXPR j "${i} + 1")
    list(GET circle ${i} from)
    list(GET circle ${j} to)
    foreach(include IN LISTS by_${from}_to_${to})
      list(APPEND faults "${include} (the core's folders include one another in a circle: ${shown})")
    endforeach()
  endforeach()
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across layers:\n  ${text}")
endif()
