# Cross build for the 32-bit ARM board (Debian armhf multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(QV_QEMU_ARM qemu-arm-static)
if(QV_QEMU_ARM)
  # With the multiarch libc installed the emulator needs no -L: the cross ld.so
  # finds the armhf libraries in their multiarch directories.
  if(EXISTS /lib/arm-linux-gnueabihf/libc.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_ARM})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
  endif()
endif()
