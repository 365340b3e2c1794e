# The macOS library as one universal file: the arm64 and x86_64 slices are
# builds of this project of their own (toolchain files cmake/macos-ARCH.cmake,
# the host and tests compiled, not linked, against each architecture's
# headers), joined by llvm-lipo. Installed and packaged like the one-slice
# build: lib/Corvalen.dylib and the documents.
include(ExternalProject)
find_program(CORVALEN_LIPO NAMES llvm-lipo-14 llvm-lipo lipo REQUIRED)

set(corvalen_slices arm64 x86_64)
set(slice_libraries "")
foreach(arch IN LISTS corvalen_slices)
  set(slice_dir ${CMAKE_BINARY_DIR}/slices/${arch})
  ExternalProject_Add(slice-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${slice_dir}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/macos-${arch}.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DCORVALEN_COMPILE_ONLY_PROGRAMS=ON
               -DCORVALEN_WARNINGS_AS_ERRORS=${CORVALEN_WARNINGS_AS_ERRORS}
    # The slice's own build decides what is out of date.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${slice_dir}/bin/Corvalen.dylib)
  list(APPEND slice_libraries ${slice_dir}/bin/Corvalen.dylib)
endforeach()

set(corvalen_universal ${CMAKE_BINARY_DIR}/bin/Corvalen.dylib)
add_custom_command(OUTPUT ${corvalen_universal}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
  COMMAND ${CORVALEN_LIPO} -create ${slice_libraries} -output ${corvalen_universal}
  DEPENDS ${slice_libraries}
  COMMENT "Joining the arm64 and x86_64 slices into Corvalen.dylib")
add_custom_target(Corvalen ALL DEPENDS ${corvalen_universal})
add_dependencies(Corvalen slice-arm64 slice-x86_64)

install(FILES ${corvalen_universal} DESTINATION lib
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
              WORLD_READ WORLD_EXECUTE)
install(FILES README.md LICENSE DESTINATION share/doc/Corvalen)

set(CPACK_SYSTEM_NAME macos-universal)
set(CPACK_GENERATOR TGZ)
include(${PROJECT_SOURCE_DIR}/cmake/Package.cmake)

option(CORVALEN_TESTS "Build the tests" ON)
if(CORVALEN_TESTS)
  enable_testing()
  find_program(BASH bash REQUIRED)
  find_program(MACHO_OTOOL NAMES llvm-otool-14 llvm-otool otool REQUIRED)
  find_program(MACHO_NM NAMES llvm-nm-14 llvm-nm nm REQUIRED)
  # Every table check on each slice of the joined file.
  add_test(NAME library_tables
    COMMAND ${BASH} ${PROJECT_SOURCE_DIR}/tests/macho_tables_test.sh
            ${MACHO_OTOOL} ${MACHO_NM} ${corvalen_universal}
            ${CORVALEN_LIPO} ${corvalen_slices})
  add_test(NAME install_and_package
    COMMAND ${BASH} ${PROJECT_SOURCE_DIR}/tests/install_test.sh
            ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR}
            macos ${corvalen_package_name}.tar.gz ${PROJECT_SOURCE_DIR}/examples)
endif()
