# Precompiled headers. Asio, Beast and JSON (and GoogleTest in the tests)
# take most of each source's compile time. They are compiled once into a
# precompiled header of <from> (one of the libraries, or the tests' support
# library), which the targets built with the same flags reuse.
#
# A source gets it when its includes, followed through the tree's own
# headers, reach what the header holds: a source that includes only
# the tree's headers pays for Asio as much as one that names it. A source
# that reaches a Linux header does not: a header forced in first changes
# what others mean (Linux's <linux/tcp.h> and glibc's <netinet/tcp.h>, which
# Asio brings, cannot both be seen).

# The system headers (<...>) that `file` reaches through its own includes
# ("..." found beside it, in src/, in tests/), into `out`. Each file is read
# once per configure.
function(portlark_reached_headers file out)
  string(MD5 key "${file}")
  get_property(known GLOBAL PROPERTY portlark_reached_${key} SET)
  if(known)
    get_property(reached GLOBAL PROPERTY portlark_reached_${key})
    set(${out} "${reached}" PARENT_SCOPE)
    return()
  endif()
  # Marked first, so that headers that include each other end.
  set_property(GLOBAL PROPERTY portlark_reached_${key} "")
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(reached "")
  foreach(line IN LISTS lines)
    if(line MATCHES "include[ \t]*<([^>]+)>")
      list(APPEND reached "${CMAKE_MATCH_1}")
    elseif(line MATCHES "include[ \t]*\"([^\"]+)\"")
      set(name "${CMAKE_MATCH_1}")
      foreach(root "${dir}" "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
        if(EXISTS "${root}/${name}" AND NOT IS_DIRECTORY "${root}/${name}")
          get_filename_component(header "${root}/${name}" ABSOLUTE)
          portlark_reached_headers("${header}" below)
          list(APPEND reached ${below})
          break()
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES reached)
  set_property(GLOBAL PROPERTY portlark_reached_${key} "${reached}")
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# The libraries that the system headers in list `var` belong to (boost/asio
# for <boost/asio/...> and <boost/asio.hpp>, gtest, linux, ...), into `out`.
function(portlark_header_families var out)
  set(families "")
  foreach(h IN LISTS ${var})
    if(h MATCHES "^boost/([a-z_0-9]+)")
      list(APPEND families "boost/${CMAKE_MATCH_1}")
    elseif(h MATCHES "^([a-z_0-9]+)/")
      list(APPEND families "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES families)
  set(${out} "${families}" PARENT_SCOPE)
endfunction()

# portlark_precompile(<target> <from> [HEADER <header>])
#   <from> compiles <header> (cmake/precompiled.h unless named); <target>
#   reuses it. The header's own system includes say which sources get it.
#   A source that reaches a Linux header is also compiled alone in a unity
#   build (PORTLARK_UNITY), for the same reason.
function(portlark_precompile target from)
  cmake_parse_arguments(ARG "" "HEADER" "" ${ARGN})
  set(held "")
  if(PORTLARK_PCH)
    if(target STREQUAL from)
      if(NOT ARG_HEADER)
        set(ARG_HEADER ${CMAKE_SOURCE_DIR}/cmake/precompiled.h)
      endif()
      target_precompile_headers(${target} PRIVATE ${ARG_HEADER})
      set_property(TARGET ${target} PROPERTY PORTLARK_PCH_HEADER ${ARG_HEADER})
    else()
      target_precompile_headers(${target} REUSE_FROM ${from})
    endif()
    get_target_property(header ${from} PORTLARK_PCH_HEADER)
    portlark_reached_headers("${header}" held)
    portlark_header_families(held held)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    portlark_reached_headers("${path}" reached)
    portlark_header_families(reached families)
    set(uses OFF)
    foreach(family IN LISTS families)
      if(family IN_LIST held)
        set(uses ON)
      endif()
    endforeach()
    if("linux" IN_LIST families)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    elseif(NOT uses)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
