# Run by `cmake --install` (cmake/install.cmake sets ZZ_BUILT, ZZ_DIR and ZZ_OBJCOPY): the built
# program goes to $DESTDIR${ZZ_DIR} without its debug information, which goes to
# $DESTDIR/usr/lib/debug${ZZ_DIR}/<name>.debug.
#
# Each file is written beside its place under a hidden name and renamed over it: the service may be
# running the old program, and the kernel refuses to let a running program be written to.

if(NOT ZZ_OBJCOPY)
  message(FATAL_ERROR "objcopy (binutils) was not found when the build was configured; it takes "
                      "the debug information out of the installed program")
endif()

get_filename_component(zz_name "${ZZ_BUILT}" NAME)
set(zz_dir "$ENV{DESTDIR}${ZZ_DIR}")
set(zz_debug_dir "$ENV{DESTDIR}/usr/lib/debug${ZZ_DIR}")
set(zz_program "${zz_dir}/${zz_name}")
set(zz_debug "${zz_debug_dir}/${zz_name}.debug")
set(zz_program_new "${zz_dir}/.${zz_name}.new")
set(zz_debug_new "${zz_debug_dir}/.${zz_name}.debug.new")

function(zz_objcopy)
  execute_process(COMMAND "${ZZ_OBJCOPY}" ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE "${zz_program_new}" "${zz_debug_new}")
    string(STRIP "${err}" err)
    message(FATAL_ERROR "objcopy ${ARGN} failed (${rc}): ${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${zz_dir}" "${zz_debug_dir}")
# The service's account runs the program from this folder, whatever the installing umask.
file(CHMOD "${zz_dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The debug file first: the program's link records its checksum.
message(STATUS "Installing: ${zz_debug}")
zz_objcopy(--only-keep-debug --compress-debug-sections=zlib "${ZZ_BUILT}" "${zz_debug_new}")
file(CHMOD "${zz_debug_new}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${zz_debug_new}" "${zz_debug}")

message(STATUS "Installing: ${zz_program}")
zz_objcopy(--strip-all --remove-section=.comment "${ZZ_BUILT}" "${zz_program_new}")
zz_objcopy("--add-gnu-debuglink=${zz_debug}" "${zz_program_new}")
file(CHMOD "${zz_program_new}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${zz_program_new}" "${zz_program}")

list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zz_program}" "${zz_debug}")
