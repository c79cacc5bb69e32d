# ap_add_test(NAME name SOURCES a_test.cc ... LIBS lib ... [LABELS l ...]
#             [TIMEOUT seconds])
#
# One test binary per directory: each call compiles its sources as an object
# library called |name| (which takes compile definitions and dependencies
# like any target), and every call of a directory links into the binary
# <directory>_tests (slashes and dashes become underscores). The cases are
# registered with CTest one by one, as <binary>.Suite.Case, so that a
# failure names the case. TIMEOUT is per case; the directory's largest
# applies to all of its cases.
#
# The label "tsan" marks the tests of multi-threaded code that scripts/test
# also runs under ThreadSanitizer; calls with labels get a binary of their
# own per directory (<directory>_<labels>_tests), so that a label names
# exactly the cases it was given to.
function(ap_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT AP_BUILD_TESTS)
    return()
  endif()
  add_library(${ARG_NAME} OBJECT ${ARG_SOURCES})
  # Test files compile one by one: their file-local fixtures and helpers
  # repeat each other's names, and the precompiled test framework already
  # spares most of what a unity build would.
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_LIBS} GTest::gmock
                        GTest::gtest)
  target_precompile_headers(${ARG_NAME} REUSE_FROM ap_test_main)
  target_compile_options(${ARG_NAME} PRIVATE ${AP_TEST_COMPILE_OPTIONS}
                         -pthread)

  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(binary ${dir})
  if(ARG_LABELS)
    list(JOIN ARG_LABELS "_" label_suffix)
    string(APPEND binary "_${label_suffix}")
  endif()
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" binary "${binary}_tests")
  if(NOT TARGET ${binary})
    add_executable(${binary} $<TARGET_OBJECTS:ap_test_main>)
    target_link_libraries(${binary} PRIVATE GTest::gmock GTest::gtest)
    if("tsan" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY AP_TSAN_TESTS ${binary})
    endif()
    set_property(DIRECTORY APPEND PROPERTY AP_TEST_BINARIES ${binary})
    set_property(TARGET ${binary} PROPERTY AP_TEST_LABELS "${ARG_LABELS}")
    set_property(TARGET ${binary} PROPERTY AP_TEST_TIMEOUT 120)
    get_property(deferred DIRECTORY PROPERTY AP_TESTS_DEFERRED)
    if(NOT deferred)
      set_property(DIRECTORY PROPERTY AP_TESTS_DEFERRED TRUE)
      cmake_language(DEFER CALL _ap_register_tests)
    endif()
  endif()
  target_link_libraries(${binary} PRIVATE ${ARG_NAME})
  if(ARG_TIMEOUT)
    get_property(timeout TARGET ${binary} PROPERTY AP_TEST_TIMEOUT)
    if(ARG_TIMEOUT GREATER timeout)
      set_property(TARGET ${binary} PROPERTY AP_TEST_TIMEOUT ${ARG_TIMEOUT})
    endif()
  endif()
endfunction()

# Registers the cases of the directory's test binaries, at the end of the
# directory, once every call has given its timeout.
function(_ap_register_tests)
  get_property(binaries DIRECTORY PROPERTY AP_TEST_BINARIES)
  foreach(binary IN LISTS binaries)
    get_property(timeout TARGET ${binary} PROPERTY AP_TEST_TIMEOUT)
    get_property(labels TARGET ${binary} PROPERTY AP_TEST_LABELS)
    gtest_discover_tests(${binary}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${binary}."
      PROPERTIES TIMEOUT ${timeout} LABELS "${labels}")
  endforeach()
endfunction()

# ap_add_proto_library(NAME lib PROTOS a.proto ... [SOURCES extra.cc ...]
#                      [LIBS dep ...])
# Compiles the schemas of the calling directory once into the static library
# |lib|. protoc runs with that directory as its import root, so each file's
# descriptor is registered under its bare name ("report.proto") and schemas
# of one directory import each other by bare name. The generated files land
# in <build>/gen/<directory>, so that consumers write
#   #include "ap-daemons/external/report.pb.h"
function(ap_add_proto_library)
  cmake_parse_arguments(ARG "" "NAME" "PROTOS;SOURCES;LIBS" ${ARGN})
  if(NOT TARGET protobuf::protoc)
    find_package(Protobuf REQUIRED GLOBAL)
  endif()
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR})
  set(gen_root ${CMAKE_BINARY_DIR}/gen)
  set(gen_dir ${gen_root}/${rel_dir})
  file(MAKE_DIRECTORY ${gen_dir})

  set(deps)
  foreach(proto IN LISTS ARG_PROTOS)
    list(APPEND deps ${CMAKE_CURRENT_SOURCE_DIR}/${proto})
  endforeach()
  set(sources)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(stem ${proto} NAME_WE)
    set(out_cc ${gen_dir}/${stem}.pb.cc)
    set(out_h ${gen_dir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND protobuf::protoc
              --proto_path=${CMAKE_CURRENT_SOURCE_DIR}
              --cpp_out=${gen_dir}
              ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      # Any schema may import another one from this directory.
      DEPENDS ${deps} protobuf::protoc
      COMMENT "Generating C++ code for ${rel_dir}/${proto}"
      VERBATIM)
    list(APPEND sources ${out_cc} ${out_h})
  endforeach()

  # The generated files of two schemas repeat each other's file-local names.
  set_source_files_properties(${sources} PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON)
  if(AP_GENERATED_COMPILE_OPTIONS)
    set_source_files_properties(${sources} PROPERTIES
      COMPILE_OPTIONS "${AP_GENERATED_COMPILE_OPTIONS}")
  endif()
  add_library(${ARG_NAME} STATIC ${sources} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${gen_root} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf ${ARG_LIBS})
endfunction()
