# Cross-builds the macOS library on Linux for one architecture, named by
# corvalen_macos_arch (x86_64 or arm64) in the toolchain file that includes
# this: clang for ARCH-apple-macos11, ld64.lld, the headers and libSystem stub
# that cmake/macos/make-sdk lays out for that architecture, and the text stubs
# in cmake/macos/stubs for Carbon, libc++ and libgcc_s.1. Nothing built here
# can run on this machine.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${corvalen_macos_arch})
set(CMAKE_OSX_ARCHITECTURES ${corvalen_macos_arch})
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)

set(corvalen_macos_dir ${CMAKE_CURRENT_LIST_DIR})
if(corvalen_macos_arch STREQUAL x86_64)
  set(corvalen_sdk_variable CORVALEN_MACOS_SDK)
  set(corvalen_sdk_folder macos-sdk)
else()
  set(corvalen_sdk_variable CORVALEN_MACOS_SDK_${corvalen_macos_arch})
  set(corvalen_sdk_folder macos-sdk-${corvalen_macos_arch})
endif()
if(DEFINED ENV{${corvalen_sdk_variable}})
  set(CMAKE_OSX_SYSROOT $ENV{${corvalen_sdk_variable}})
else()
  get_filename_component(CMAKE_OSX_SYSROOT
                         ${CMAKE_CURRENT_LIST_DIR}/../../build/${corvalen_sdk_folder} ABSOLUTE)
endif()
if(NOT EXISTS ${CMAKE_OSX_SYSROOT}/usr/lib/libSystem.tbd)
  message(FATAL_ERROR "no macOS SDK folder at ${CMAKE_OSX_SYSROOT}: "
                      "run cmake/macos/make-sdk ${corvalen_macos_arch} (or sudo scripts/setup)")
endif()

set(llvm_bin /usr/lib/llvm-14/bin)
set(CMAKE_C_COMPILER ${llvm_bin}/clang)
set(CMAKE_CXX_COMPILER ${llvm_bin}/clang++)
set(CMAKE_C_COMPILER_TARGET ${corvalen_macos_arch}-apple-macos11)
set(CMAKE_CXX_COMPILER_TARGET ${corvalen_macos_arch}-apple-macos11)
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
