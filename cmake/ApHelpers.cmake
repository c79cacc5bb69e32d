# ap_add_test(NAME name SOURCES a_test.cc ... LIBS lib ... [LABELS l ...])
# One test binary per directory; its cases are registered with CTest one by
# one so that a failure names the case. The label "tsan" marks the tests of
# multi-threaded code that scripts/test also runs under ThreadSanitizer.
function(ap_add_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT AP_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  if("tsan" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY AP_TSAN_TESTS ${ARG_NAME})
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${ARG_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${ARG_NAME}."
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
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

  add_library(${ARG_NAME} STATIC ${sources} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${gen_root} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC protobuf::libprotobuf ${ARG_LIBS})
endfunction()
