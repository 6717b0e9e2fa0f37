# Compiler settings shared by every kelvora target.
#
# Many results are fixed to the last bit, so the compiler may neither contract a*b+c into an
# fma nor reorder float arithmetic: -ffp-contract=off and never -ffast-math.
add_library(kelvora_flags INTERFACE)
target_compile_options(kelvora_flags INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic
  -ffp-contract=off -fno-fast-math)
if(KELVORA_WERROR)
  target_compile_options(kelvora_flags INTERFACE -Werror)
endif()
if(KELVORA_SANITIZE)
  target_compile_options(kelvora_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kelvora_flags INTERFACE -fsanitize=address,undefined)
endif()
if(KELVORA_SANITIZE_THREAD)
  target_compile_options(kelvora_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kelvora_flags INTERFACE -fsanitize=thread)
endif()

# kelvora_add_library(<area> [SOURCES files...] [DEPS targets...]): the static library of one
# area, from the sources listed (relative to the area's directory), with its public headers
# under include/ and its private ones beside the sources. Sources are listed, never globbed, so
# that a file in a sub-folder cannot be left out silently. An area without sources so far is an
# interface library with the same name and dependencies.
function(kelvora_add_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(_target kelvora_${area})
  if(ARG_SOURCES)
    add_library(${_target} STATIC ${ARG_SOURCES})
    target_include_directories(${_target}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS} PRIVATE kelvora_flags)
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(kelvora::${area} ALIAS ${_target})
endfunction()
