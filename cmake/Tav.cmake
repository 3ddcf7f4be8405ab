# Small helpers so that a module's CMakeLists.txt stays a few lines long.
#
# tav_library(<target> <STATIC|SHARED|MODULE> [EXCLUDE file...] [LIBS lib...]
#             [PRIVATE_LIBS lib...])
#   Builds every *.cpp of the calling folder (not its sub-folders) into <target>.
#   Headers are included from the repository root ("shared/TavError.h") and
#   from the build tree root (generated files). LIBS are what the folder's
#   headers include, so users of <target> get them too; PRIVATE_LIBS are what
#   only its sources include.
#
# tav_unit_tests(<target> [LIBS lib...])
#   Builds every test/*.cpp of the calling folder into one GoogleTest program
#   named <target>_test and registers its cases with CTest. The program links
#   the test support of its layer (tests/support): TempDir everywhere, and
#   TavTestSupport where <target> or LIBS reach the shared library.
#
# tav_subdirectories([dir...])
#   Adds each listed sub-folder that has a CMakeLists.txt, in the order given.
#   With no list: every such sub-folder of the calling folder, "support" first
#   because the others link it.
#
# tav_whole_archive(<exe> lib...)
#   Links static libraries whole, so that objects that only register
#   themselves before main (options, fault points) are kept.

function(tav_library target type)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # A folder whose code is not written yet still gives its target.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${target} ${type} ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC Threads::Threads ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# Sets <out> to whether one of the libraries is TavShared or brings it into
# the programs that link it.
function(_tav_reaches_shared out)
  set(${out} FALSE PARENT_SCOPE)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo lib)
    if(lib STREQUAL "TavShared")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(lib IN_LIST seen OR NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    if(deps)
      foreach(dep IN LISTS deps)
        # A static library's private libraries reach the program too.
        if(dep MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
          list(APPEND todo ${CMAKE_MATCH_1})
        elseif(NOT dep MATCHES "^\\$<")
          list(APPEND todo ${dep})
        endif()
      endforeach()
    endif()
  endwhile()
endfunction()

function(tav_unit_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${target}_test ${srcs})
  target_include_directories(${target}_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  # The test support of the program's layer: below the shared library only
  # the temporary folder, from it upward also the error printer and ASSERT_OK.
  set(support tavtest_tempdir)
  _tav_reaches_shared(reaches ${target} ${ARG_LIBS})
  if(reaches)
    set(support tavtest_unit)
  endif()
  target_link_libraries(${target}_test PRIVATE ${target} ${ARG_LIBS} ${support} GTest::gtest GTest::gmock tavtest_main Threads::Threads)
  target_compile_definitions(${target}_test PRIVATE
    TAV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TAV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 300)
endfunction()

function(tav_subdirectories)
  set(dirs ${ARGN})
  if(NOT dirs)
    file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*)
    if("support" IN_LIST dirs)
      list(REMOVE_ITEM dirs support)
      list(PREPEND dirs support)
    endif()
  endif()
  foreach(dir IN LISTS dirs)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

function(tav_whole_archive exe)
  set(files "")
  foreach(lib IN LISTS ARGN)
    list(APPEND files "$<TARGET_FILE:${lib}>")
  endforeach()
  target_link_options(${exe} PRIVATE "LINKER:--whole-archive" ${files} "LINKER:--no-whole-archive")
  target_link_libraries(${exe} PRIVATE ${ARGN})
endfunction()
