# What differs between the builds: output names, exported symbols, linking.

# Every target of ours, the library and the programs around it, keeps every
# narrowing, sign change and shadowed name explicit: the number code lives
# on exact widths, and the tests and tools share its types.
function(corvalen_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow
                         -Wconversion -Wsign-conversion)
  if(CORVALEN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# 32-bit x86: round every float operation to single precision (SSE), not to
# the x87 unit's extended precision.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "i.86|x86")
  add_compile_options(-msse2 -mfpmath=sse)
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT WIN32)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()

# The DLL's version resource (cmake/Corvalen.rc.in).
if(WIN32)
  enable_language(RC)
endif()

function(corvalen_configure_library target)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME Corvalen)
  if(WIN32)
    # Exactly the three routines, by ordinal; the C++ runtime linked in so
    # the DLL imports only from KERNEL32 and msvcrt.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/Corvalen.def)
    # The version resource: data only, so the imports stay as they are.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/Corvalen.rc.in
                   ${CMAKE_BINARY_DIR}/Corvalen.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/Corvalen.rc)
    target_link_options(${target} PRIVATE -static -static-libgcc
                        -static-libstdc++)
  elseif(APPLE)
    # The architecture is the toolchain's (x86_64 for the stand-in built on
    # Linux, cmake/macos-x86_64.cmake); the plug-in's own is 32-bit x86.
    if(NOT CMAKE_OSX_ARCHITECTURES)
      set_target_properties(${target} PROPERTIES OSX_ARCHITECTURES i386)
    endif()
    set_target_properties(${target} PROPERTIES
      SUFFIX ".dylib"
      INSTALL_NAME_DIR /usr/local/lib
      BUILD_WITH_INSTALL_NAME_DIR ON
      MACHO_CURRENT_VERSION 1.0.0
      MACHO_COMPATIBILITY_VERSION 1.0.0)
    set(exports ${PROJECT_SOURCE_DIR}/cmake/Corvalen.exports)
    target_link_options(${target} PRIVATE -exported_symbols_list ${exports})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
    target_link_libraries(${target} PRIVATE "-framework Carbon" c++
                          gcc_s.1 System)
    # Relink when the stand-in's stubs change (cmake/macos-x86_64.cmake).
    file(GLOB_RECURSE stubs ${PROJECT_SOURCE_DIR}/cmake/macos/stubs/*.tbd)
    if(CMAKE_CROSSCOMPILING)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${stubs})
    endif()
    # The objects the library is linked from, for cmake/macos/update-libcxx-stub.
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/library-objects.txt
         CONTENT "$<JOIN:$<TARGET_OBJECTS:corvalen_objects>,\n>\n")
  else()
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
    set(map ${PROJECT_SOURCE_DIR}/cmake/Corvalen.map)
    target_link_options(${target} PRIVATE -Wl,--version-script=${map})
    # Sanitizer runtimes live in the executable, so only then may the
    # library leave symbols for it to supply.
    if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endfunction()

function(corvalen_configure_program target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc
                        -static-libstdc++)
  elseif(NOT APPLE)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()
