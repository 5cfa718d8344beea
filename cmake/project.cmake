# Helpers every package's CMakeLists.txt uses.
#
#   qv_library(NAME <target> SOURCES ... [DEPS ...])
#   qv_executable(NAME <target> SOURCES ... [DEPS ...])
#   qv_test(NAME <target> SOURCES ... [DEPS ...] [LABELS unit|integration|e2e] [TIMEOUT s])
#
# Targets are named after their directory path with "_" (platform/core -> platform_core).

# GCC 12 reports std::string concatenation falsely under -Wrestrict at -O3
# (GCC bug 105329), so that one warning is off.
# -Wnull-dereference stays off: at -O3 it reports paths inside libstdc++
# (streambuf, string, shared_ptr) that cannot be reached.
set(QV_WARNINGS -Wall -Wextra -Werror -Wno-restrict -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wduplicated-cond -Wlogical-op -Wextra-semi -Wformat=2)

# While several people change the tree at once, a local build may be configured
# with -DQV_TOLERATE_MISSING_SOURCES=ON so that a half-written neighbour does not
# stop it; such targets are skipped. CI never sets it.
option(QV_TOLERATE_MISSING_SOURCES "skip targets whose sources are missing" OFF)

# Sets ${out} to TRUE when every source exists (or tolerance is off).
function(qv_sources_present out)
  set(ok TRUE)
  if(QV_TOLERATE_MISSING_SOURCES)
    foreach(src ${ARGN})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      if(NOT EXISTS ${src} AND NOT src MATCHES "\\$<|${CMAKE_BINARY_DIR}")
        set(ok FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(qv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  qv_sources_present(present ${A_SOURCES})
  if(NOT present OR NOT A_SOURCES)
    message(WARNING "skipping ${A_NAME}: sources missing")
    return()
  endif()
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  target_compile_options(${A_NAME} PRIVATE ${QV_WARNINGS})
endfunction()

function(qv_executable)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  qv_sources_present(present ${A_SOURCES})
  if(NOT present OR NOT A_SOURCES)
    message(WARNING "skipping ${A_NAME}: sources missing")
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_compile_options(${A_NAME} PRIVATE ${QV_WARNINGS})
endfunction()

function(qv_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  qv_sources_present(present ${A_SOURCES})
  if(NOT present OR NOT A_SOURCES)
    message(WARNING "skipping ${A_NAME}: sources missing")
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${A_NAME} PRIVATE ${QV_WARNINGS})
  # The tree's locations, also as compile-time constants for tests run by hand.
  target_compile_definitions(${A_NAME} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# qv_fuzz_test(NAME <test> FUZZER <name> SECONDS <s> MAX_LEN <bytes> CORPUS <dir>
#              PACKAGES "<pkg-config packages>" LIBRARIES <targets> SOURCES <files>)
#
# A libFuzzer target built by test/fuzz/run-fuzzer.sh with clang++ from SOURCES
# and the sources of LIBRARIES and of every library they link, so the GCC
# build stays independent of clang. Call it after those libraries exist.
function(qv_fuzz_test)
  cmake_parse_arguments(A "" "NAME;FUZZER;SECONDS;MAX_LEN;CORPUS;PACKAGES" "LIBRARIES;SOURCES"
                        ${ARGN})
  set(sources)
  set(seen)
  set(queue ${A_LIBRARIES})
  while(queue)
    list(POP_FRONT queue lib)
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(lib_sources ${lib} SOURCES)
    foreach(src ${lib_sources})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${dir}/${src})
      endif()
      # Files built with options of their own (instruction sets) keep them.
      get_source_file_property(options ${src} DIRECTORY ${dir} COMPILE_OPTIONS)
      if(options)
        list(JOIN options "," options)
        set(src "${src}|${options}")
      endif()
      list(APPEND sources ${src})
    endforeach()
    get_target_property(links ${lib} LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  add_test(NAME ${A_NAME}
    COMMAND bash ${PROJECT_SOURCE_DIR}/test/fuzz/run-fuzzer.sh ${A_FUZZER} ${PROJECT_SOURCE_DIR}
      ${CMAKE_CURRENT_BINARY_DIR}/fuzz ${A_SECONDS} ${A_MAX_LEN} ${A_CORPUS} "${A_PACKAGES}"
      ${sources} ${A_SOURCES})
  set_tests_properties(${A_NAME} PROPERTIES LABELS unit TIMEOUT 900 SKIP_RETURN_CODE 77)
endfunction()
