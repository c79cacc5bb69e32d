# ap_unity_build(DIR...): the unity build of every target of the
# directories DIR that has UNITY_BUILD on, in batches of
# CMAKE_UNITY_BUILD_BATCH_SIZE files per language as CMake's own, except that
# each batch includes its files by their path below the source tree (or
# below the build tree, for generated files) instead of by their absolute
# path. A batch of one clone then reads the same as in any other clone, so
# ccache hits across clones and worktrees.
#
# Left out of the batches, and compiled one by one, as CMake does: files
# marked SKIP_UNITY_BUILD_INCLUSION or with compile settings of their own,
# and files that a target without a unity build of the same directory also
# compiles. Call it once, after every directory is added, with all of them.

# The compiled sources of |target| as absolute paths, in order.
function(_ap_unity_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(result)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(c|cc|cpp|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      if(EXISTS "${source_dir}/${src}")
        set(src "${source_dir}/${src}")
      else()
        set(src "${binary_dir}/${src}")
      endif()
    endif()
    list(APPEND result "${src}")
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(ap_unity_build)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(targets)
  foreach(dir IN LISTS ARGN)
    get_property(dir_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${dir_targets})
  endforeach()
  set(batch_size ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(NOT batch_size)
    set(batch_size 8)
  endif()
  set(unity_targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES
       "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(unity)
      list(APPEND unity_targets ${target})
    else()
      # What this target compiles on its own stays a compiled file for the
      # other targets of its directory too (the properties are the
      # directory's).
      _ap_unity_sources(${target} sources)
      string(MD5 key "${source_dir}")
      set_property(GLOBAL APPEND PROPERTY _AP_UNITY_ALONE_${key} ${sources})
    endif()
  endforeach()

  foreach(target IN LISTS unity_targets)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    string(MD5 key "${source_dir}")
    get_property(alone GLOBAL PROPERTY _AP_UNITY_ALONE_${key})
    _ap_unity_sources(${target} sources)
    set(batched_C)
    set(batched_CXX)
    foreach(src IN LISTS sources)
      if(src IN_LIST alone)
        continue()
      endif()
      set(own_settings FALSE)
      foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY
                       COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                       INCLUDE_DIRECTORIES)
        get_source_file_property(value "${src}" TARGET_DIRECTORY ${target}
                                 ${property})
        if(value)
          set(own_settings TRUE)
        endif()
      endforeach()
      if(own_settings)
        continue()
      endif()
      if(src MATCHES "\\.c$")
        list(APPEND batched_C "${src}")
      else()
        list(APPEND batched_CXX "${src}")
      endif()
    endforeach()

    set(unity_dir ${binary_dir}/ap_unity/${target})
    set(unity_files)
    set(batched)
    foreach(lang C CXX)
      list(LENGTH batched_${lang} count)
      if(count LESS 2)
        continue()  # One file compiles as itself.
      endif()
      if(lang STREQUAL "C")
        set(ext c)
      else()
        set(ext cxx)
      endif()
      set(index 0)
      set(in_batch 0)
      set(text "")
      foreach(src IN LISTS batched_${lang})
        # By the path below the tree it lives in; the build tree first,
        # which may lie inside the source tree.
        file(RELATIVE_PATH below_binary ${PROJECT_BINARY_DIR} "${src}")
        file(RELATIVE_PATH below_source ${PROJECT_SOURCE_DIR} "${src}")
        if(NOT below_binary MATCHES "^\\.\\./")
          set(name "${below_binary}")
        else()
          set(name "${below_source}")
        endif()
        string(APPEND text "#include \"${name}\"\n")
        math(EXPR in_batch "${in_batch} + 1")
        if(in_batch EQUAL batch_size)
          list(APPEND unity_files ${unity_dir}/unity_${index}.${ext})
          _ap_unity_write(${unity_dir}/unity_${index}.${ext} "${text}")
          math(EXPR index "${index} + 1")
          set(in_batch 0)
          set(text "")
        endif()
      endforeach()
      if(in_batch GREATER 0)
        list(APPEND unity_files ${unity_dir}/unity_${index}.${ext})
        _ap_unity_write(${unity_dir}/unity_${index}.${ext} "${text}")
      endif()
      list(APPEND batched ${batched_${lang}})
    endforeach()
    set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
    if(NOT unity_files)
      continue()
    endif()
    set_source_files_properties(${batched} TARGET_DIRECTORY ${target}
                                PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${unity_files})
    # A batch names its files below either tree; the source tree is
    # searched first, as the build tree has no sources of the same names.
    target_compile_options(${target} BEFORE PRIVATE
      "SHELL:-iquote ${PROJECT_SOURCE_DIR}"
      "SHELL:-iquote ${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()

# Writes |text| to |file| only when it differs, so that a configure run
# that changes nothing recompiles nothing.
function(_ap_unity_write file text)
  set(text "/* generated by ap_unity_build */\n\n${text}")
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()
