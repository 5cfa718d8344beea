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

# DEPS are what the library's headers need (its users get them too);
# PRIVATE_DEPS only its sources need.
function(qv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  qv_sources_present(present ${A_SOURCES})
  if(NOT present OR NOT A_SOURCES)
    message(WARNING "skipping ${A_NAME}: sources missing")
    return()
  endif()
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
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

# qv_fuzz_test(NAME <test> TARGET <library> DRIVER <file> CORPUS <dir> MAX_LEN <n>
#              [SECONDS <s>] [PKGS <pkg-config packages>])
#
# A libFuzzer run (label "fuzz"): the driver is built with clang++ together
# with the sources of the library and of the project libraries it links, so
# the list follows the library's own CMakeLists.txt. The sources are read once
# every directory has been added, since a library may be declared after the
# fuzz test that uses it.
function(qv_fuzz_test)
  cmake_parse_arguments(A "" "NAME;TARGET;DRIVER;CORPUS;MAX_LEN;SECONDS" "PKGS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  # A deferred call reads variables when it runs, so the values are written in.
  string(JOIN " " pkgs ${A_PKGS})
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]]
    CALL _qv_fuzz_test_add [[${A_NAME}]] [[${A_TARGET}]] [[${CMAKE_CURRENT_SOURCE_DIR}/${A_DRIVER}]]
    [[${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS}]] [[${A_MAX_LEN}]] [[${A_SECONDS}]] [[${pkgs}]]
    [[${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}]])")
endfunction()

# The sources of `target` and of every project library it links, transitively.
function(_qv_project_sources target out)
  set(queue ${target})
  set(seen)
  set(sources)
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    get_target_property(dir ${t} SOURCE_DIR)
    if(imported OR NOT dir MATCHES "^${PROJECT_SOURCE_DIR}/")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    foreach(s ${srcs})
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      # Files built with options of their own (instruction sets) keep them.
      get_source_file_property(options ${s} DIRECTORY ${dir} COMPILE_OPTIONS)
      if(options)
        list(JOIN options "," options)
        set(s "${s}|${options}")
      endif()
      list(APPEND sources ${s})
    endforeach()
    get_target_property(deps ${t} LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(_qv_fuzz_test_add name target driver corpus max_len seconds pkgs out)
  if(NOT TARGET ${target})
    message(WARNING "skipping ${name}: no library ${target}")
    return()
  endif()
  _qv_project_sources(${target} sources)
  add_test(NAME ${name}
    COMMAND bash ${PROJECT_SOURCE_DIR}/test/fuzz/run-fuzzer.sh ${name} ${PROJECT_SOURCE_DIR} ${out}
      ${seconds} ${max_len} ${corpus} "${pkgs}" ${sources} ${driver})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600 SKIP_RETURN_CODE 77)
endfunction()
