# Asio starts the operations of a parallel group (`a || b`, `a && b`, make_parallel_group) and
# only then registers the group's cancellation handler with the awaiting coroutine's cancellation
# slot. On a multi-threaded io_context the operations may complete on other threads in between and
# resume the coroutine, which may go on, end, and free the slot before the registration writes
# into it: a use after free, seen under wine as a jump into heap memory. This makes a copy of
# Asio's header with the registration moved before the operations start
# (cmake/asio-parallel-group.patch), in a directory searched before Asio's own; both the node's
# build and the Windows cross-build take it. An Asio whose header the patch does not fit is used
# as it is, with a warning.
#
#   vyr_fix_asio_parallel_group(TARGET)   # TARGET and everything linking it use the fixed header
function(vyr_fix_asio_parallel_group target)
  find_path(VYR_ASIO_INCLUDE_DIR asio/experimental/impl/parallel_group.hpp)
  if(NOT VYR_ASIO_INCLUDE_DIR)
    message(FATAL_ERROR "Asio's asio/experimental/impl/parallel_group.hpp not found")
  endif()
  set(header asio/experimental/impl/parallel_group.hpp)
  set(out_dir ${CMAKE_BINARY_DIR}/asio-fix)
  set(patch_file ${PROJECT_SOURCE_DIR}/cmake/asio-parallel-group.patch)
  find_program(VYR_PATCH patch REQUIRED)
  file(MAKE_DIRECTORY ${out_dir}/asio/experimental/impl)
  execute_process(
    COMMAND ${VYR_PATCH} --quiet --force -o ${out_dir}/${header}.new
            ${VYR_ASIO_INCLUDE_DIR}/${header} ${patch_file}
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    file(REMOVE ${out_dir}/${header}.new ${out_dir}/${header})
    message(WARNING "Asio's ${header} does not take ${patch_file}: using it unpatched")
    return()
  endif()
  file(CHMOD ${out_dir}/${header}.new PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(COPY_FILE ${out_dir}/${header}.new ${out_dir}/${header} ONLY_IF_DIFFERENT)
  file(REMOVE ${out_dir}/${header}.new)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${patch_file} ${VYR_ASIO_INCLUDE_DIR}/${header})
  target_include_directories(${target} SYSTEM BEFORE PUBLIC ${out_dir})
endfunction()
