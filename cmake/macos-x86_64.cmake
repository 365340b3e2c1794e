# Cross-build a 64-bit x86 macOS stand-in of the library on Linux (see
# cmake/macos/Toolchain.cmake). Nothing built here can run on this machine.
set(corvalen_macos_arch x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/macos/Toolchain.cmake)
