# The program's allocator, which every program that must allocate as the
# program does links through program_allocator (its tests, the benchmarks'
# runs of ours). Included once the app library exists: its memory check reads
# jemalloc's own figures when the program links it. PROGRAM_ALLOCATOR is
#   jemalloc  Debian's jemalloc, linked, with the settings the program gives it
#             in app/jemalloc_conf.cpp: large blocks on huge pages, freed
#             pages kept for reuse and given back where the memory check needs them
#   system    the C library's malloc, as the standard operator new uses it
#   auto      jemalloc where it is found, outside sanitizer builds (whose own
#             allocators replace malloc); system elsewhere
set(PROGRAM_ALLOCATOR auto CACHE STRING "The program's allocator: auto, jemalloc or system")
set_property(CACHE PROGRAM_ALLOCATOR PROPERTY STRINGS auto jemalloc system)
find_path(JEMALLOC_INCLUDE_DIR jemalloc/jemalloc.h)
find_library(JEMALLOC_LIBRARY jemalloc)
string(FIND "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" "-fsanitize=" sanitizer_at)
if(PROGRAM_ALLOCATOR STREQUAL "auto")
  if(JEMALLOC_INCLUDE_DIR AND JEMALLOC_LIBRARY AND sanitizer_at EQUAL -1)
    set(program_allocator_chosen jemalloc)
  else()
    set(program_allocator_chosen system)
  endif()
elseif(PROGRAM_ALLOCATOR MATCHES "^(jemalloc|system)$")
  set(program_allocator_chosen ${PROGRAM_ALLOCATOR})
else()
  message(FATAL_ERROR "PROGRAM_ALLOCATOR is auto, jemalloc or system, not '${PROGRAM_ALLOCATOR}'")
endif()
if(program_allocator_chosen STREQUAL "jemalloc")
  if(NOT JEMALLOC_INCLUDE_DIR OR NOT JEMALLOC_LIBRARY)
    message(FATAL_ERROR "PROGRAM_ALLOCATOR=jemalloc, but jemalloc was not found "
                        "(Debian: libjemalloc-dev, which scripts/install-deps.sh installs)")
  endif()
  if(NOT sanitizer_at EQUAL -1)
    message(FATAL_ERROR "PROGRAM_ALLOCATOR=jemalloc in a sanitizer build, whose allocator "
                        "replaces malloc: use system")
  endif()
endif()
message(STATUS "The program's allocator: ${program_allocator_chosen}")

add_library(program_allocator INTERFACE)
if(program_allocator_chosen STREQUAL "jemalloc")
  # The settings are a symbol that jemalloc reads when it starts: an object,
  # so that nothing passes it over.
  add_library(jemalloc_conf OBJECT app/jemalloc_conf.cpp)
  target_link_libraries(jemalloc_conf PRIVATE warnings)
  target_sources(program_allocator INTERFACE $<TARGET_OBJECTS:jemalloc_conf>)
  target_link_libraries(program_allocator INTERFACE ${JEMALLOC_LIBRARY})
  target_include_directories(program_allocator INTERFACE ${JEMALLOC_INCLUDE_DIR})
  target_compile_definitions(program_allocator INTERFACE PROGRAM_ALLOCATOR_JEMALLOC)
  # The memory check counts what jemalloc keeps, and sets it up under limits.
  target_compile_definitions(app PRIVATE PROGRAM_ALLOCATOR_JEMALLOC)
  target_include_directories(app PRIVATE ${JEMALLOC_INCLUDE_DIR})
  target_link_libraries(app PRIVATE ${JEMALLOC_LIBRARY})
endif()
