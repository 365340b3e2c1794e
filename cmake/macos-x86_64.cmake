# Cross-build a 64-bit x86 macOS stand-in of the library on Linux: clang for
# x86_64-apple-macos11, ld64.lld, the headers and libSystem stub laid out by
# cmake/macos/make-sdk, and the text stubs in cmake/macos/stubs for Carbon,
# libc++ and libgcc_s.1. Nothing built here can run on this machine.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_OSX_ARCHITECTURES x86_64)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)

set(corvalen_macos_dir ${CMAKE_CURRENT_LIST_DIR}/macos)
if(DEFINED ENV{CORVALEN_MACOS_SDK})
  set(CMAKE_OSX_SYSROOT $ENV{CORVALEN_MACOS_SDK})
else()
  get_filename_component(CMAKE_OSX_SYSROOT
                         ${CMAKE_CURRENT_LIST_DIR}/../build/macos-sdk ABSOLUTE)
endif()
if(NOT EXISTS ${CMAKE_OSX_SYSROOT}/usr/lib/libSystem.tbd)
  message(FATAL_ERROR "no macOS SDK folder at ${CMAKE_OSX_SYSROOT}: "
                      "run cmake/macos/make-sdk (or sudo scripts/setup)")
endif()

set(llvm_bin /usr/lib/llvm-14/bin)
set(CMAKE_C_COMPILER ${llvm_bin}/clang)
set(CMAKE_CXX_COMPILER ${llvm_bin}/clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-apple-macos11)
set(CMAKE_CXX_COMPILER_TARGET x86_64-apple-macos11)
set(CMAKE_AR ${llvm_bin}/llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${llvm_bin}/llvm-ranlib CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL ${llvm_bin}/llvm-install-name-tool CACHE FILEPATH "")
set(CMAKE_OTOOL ${llvm_bin}/llvm-otool CACHE FILEPATH "")

# libc++ from the SDK folder only, never a Linux libc++ of the compiler's.
set(CMAKE_CXX_FLAGS_INIT
    "-stdlib=libc++ -nostdinc++ -isystem ${CMAKE_OSX_SYSROOT}/usr/include/c++/v1 -include ${corvalen_macos_dir}/include/libcxx_config_site.h")
set(link_flags "-Wno-unused-command-line-argument -stdlib=libc++ -fuse-ld=lld -L${corvalen_macos_dir}/stubs -F${corvalen_macos_dir}/stubs")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")

set(CMAKE_FIND_ROOT_PATH ${CMAKE_OSX_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
