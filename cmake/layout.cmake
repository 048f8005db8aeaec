# One static library per folder of src/, linked along the edges of src/layout.txt (the
# table the layout test checks includes against) and to base, which every line implies.
# The links are public, so a library brings everything below it: the direct edges the
# table lists are enough. A folder's library is named after the folder with "/" turned
# into "_" (tessera/rbwrite -> tessera_rbwrite).
#
# layout_library(<folder> [EXCLUDE <file names...>]) makes the library of one folder from
# its .cpp files (EXCLUDE leaves out files that belong to another target).

# A change of the table changes the links: the build configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/layout.txt)
file(STRINGS ${PROJECT_SOURCE_DIR}/src/layout.txt LAYOUT_LINES REGEX "^[a-z_/]+:")
set(LAYOUT_FOLDERS)
foreach(line IN LISTS LAYOUT_LINES)
  string(REGEX MATCH "^([a-z_/]+):(.*)$" _ "${line}")
  set(folder "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" uses)
  separate_arguments(uses UNIX_COMMAND "${uses}")
  list(APPEND LAYOUT_FOLDERS ${folder})
  set(LAYOUT_USES_${folder} ${uses})
endforeach()

# The sources that a unity batch would change or be changed by are compiled on their own.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/unity_alone.txt)
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/unity_alone.txt LAYOUT_UNITY_ALONE REGEX "^[^#]")

function(layout_target_name out folder)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(layout_library folder)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  if(NOT folder IN_LIST LAYOUT_FOLDERS)
    message(FATAL_ERROR "src/${folder} is not in src/layout.txt")
  endif()
  layout_target_name(target ${folder})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  foreach(excluded IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/src/${folder}/${excluded})
  endforeach()
  add_library(${target} STATIC ${sources})
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${source})
    if(relative IN_LIST LAYOUT_UNITY_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${TESSERA_UNITY_LIBRARIES} UNITY_BUILD_BATCH_SIZE 8)
  if(TESSERA_UNITY_LIBRARIES AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a batch's included sources for headers and warns that a class holding a type
    # of an anonymous namespace could differ between the files including it: each is
    # included once, in one batch.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(TESSERA_PCH)
    target_precompile_headers(${target} REUSE_FROM tessera_pch)
  endif()
  target_compile_options(${target} PRIVATE ${TESSERA_WARNINGS})
  if(NOT folder STREQUAL "base")
    target_link_libraries(${target} PUBLIC base)
  endif()
  foreach(used IN LISTS LAYOUT_USES_${folder})
    layout_target_name(used_target ${used})
    target_link_libraries(${target} PUBLIC ${used_target})
  endforeach()
endfunction()
