# Helpers that keep every area's CMakeLists.txt a few lines long.

# kibrax_area(NAME [DEPS targets...]): a static library kibrax_NAME made of the
# .cpp files of the calling folder. Includes name the area ("util/error.h").
function(kibrax_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(kibrax_${name} STATIC ${srcs})
    target_include_directories(kibrax_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kibrax_${name} PUBLIC ${A_DEPS})
  else()
    add_library(kibrax_${name} INTERFACE)
    target_include_directories(kibrax_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kibrax_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# kibrax_tests(NAME [DEPS targets...]): one GoogleTest program
# kibrax_NAME_tests made of the .cpp files of the calling folder, its cases
# registered with CTest.
function(kibrax_tests name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(kibrax_${name}_tests ${srcs})
  target_link_libraries(kibrax_${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(kibrax_${name}_tests DISCOVERY_MODE PRE_TEST)
endfunction()
