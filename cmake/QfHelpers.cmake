# Adds each listed folder that has a CMakeLists.txt.
function(qf_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every sub-folder of the current one that has a CMakeLists.txt.
function(qf_add_all_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qf_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS unit] [ENV "A=b" ...])
# One GoogleTest binary; each test case becomes one CTest test.
# Label "unit" marks tests of code in one process; "e2e" marks tests that
# start real processes (event service, rings, simulators). The sanitizer
# build (scripts/sanitize) runs both.
function(qf_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(QF_SANITIZE)
    # A report from a program the test starts fails the test.
    list(APPEND T_SOURCES ${PROJECT_SOURCE_DIR}/tests/sanitizer/ChildReports.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  # The code under test keeps its own optimisation in its libraries; the
  # tests themselves build far faster unoptimised, and the build is most
  # of CI on two cores.
  target_compile_options(${name} PRIVATE -O0)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QF_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QF_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "${T_ENV}"
    DISCOVERY_TIMEOUT 60)
endfunction()
