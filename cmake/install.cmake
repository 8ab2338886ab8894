# The install rule: `cmake --install build/release` (as root, or with DESTDIR for a package) puts
# the program where the service runs it from, /opt/zodazador/zodazador (kInstallDir in
# agent/src/system/service_control.hpp), stripped, and its debug information apart, as
# distributions do: /usr/lib/debug/opt/zodazador/zodazador.debug, named by the program's
# .gnu_debuglink, where gdb looks for it.

set(ZZ_INSTALL_DIR "/opt/zodazador")
set(ZZ_INSTALL_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/install_stripped.cmake")

function(zz_install_program target)
  install(CODE "
    set(ZZ_BUILT \"$<TARGET_FILE:${target}>\")
    set(ZZ_DIR \"${ZZ_INSTALL_DIR}\")
    set(ZZ_OBJCOPY \"${CMAKE_OBJCOPY}\")
    include(\"${ZZ_INSTALL_SCRIPT}\")")
endfunction()
