# Cross-build the arm64 (Apple silicon) macOS library on Linux (see
# cmake/macos/Toolchain.cmake): one slice of the universal library.
set(corvalen_macos_arch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/macos/Toolchain.cmake)
