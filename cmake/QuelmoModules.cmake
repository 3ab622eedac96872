# Shared build settings and the helpers that turn a folder into a library, a
# test executable or a set of small programs. Every folder lists its files by
# glob, so adding a source file needs no edit of a CMakeLists.

set(QUELMO_WARNINGS -Wall -Wextra)
if(QUELMO_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUELMO_WARNINGS -Werror)
endif()

if(QUELMO_SANITIZE)
  add_compile_options(-fsanitize=${QUELMO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUELMO_SANITIZE})
endif()
if(QUELMO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

file(WRITE ${CMAKE_BINARY_DIR}/quelmo_empty.cpp "// keeps a folder without sources linkable\n")

# quelmo_module(target folder [PUBLIC deps...]): a static library of every
# .cpp/.c below the folder (not recursing into sub-folders that are modules).
function(quelmo_module target folder)
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c
    ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  add_library(${target} STATIC ${srcs} ${CMAKE_BINARY_DIR}/quelmo_empty.cpp)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${QUELMO_WARNINGS})
  target_link_libraries(${target} ${ARGN})
endfunction()

# quelmo_test_folder(name folder MAIN main-target LIBS libs... [LABELS labels...]
#                    [SERVERS servers...]):
# one GoogleTest executable of every *_test.cpp in the folder, registered with
# CTest under the given labels. With SERVERS, its tests are registered once per
# sound server ("<name>.<server>.<Suite>.<Test>", labelled <label>-<server>),
# each run with QUELMO_TEST_SOUND_SERVER naming the private server it starts.
function(quelmo_test_folder name folder)
  cmake_parse_arguments(T "" "MAIN" "LIBS;LABELS;SERVERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${QUELMO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quelmo_testsupport ${T_MAIN} GTest::gmock)
  if(NOT T_SERVERS)
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300 LABELS "${T_LABELS}")
    return()
  endif()
  # gtest_discover_tests passes no list as a property's value, so the server
  # goes in by ENVIRONMENT_MODIFICATION and into the one label: "realtime"
  # becomes "realtime-<server>", which -L realtime and -LE realtime match.
  foreach(server ${T_SERVERS})
    set(labels "${T_LABELS}")
    list(TRANSFORM labels APPEND "-${server}")
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}.${server}."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
        ENVIRONMENT_MODIFICATION "QUELMO_TEST_SOUND_SERVER=set:${server}" TIMEOUT 300 LABELS "${labels}")
  endforeach()
endfunction()
