# What every package shares; CPACK_SYSTEM_NAME and CPACK_GENERATOR are the
# build's own, set before this is included.
set(CPACK_PACKAGE_NAME Corvalen)
set(CPACK_PACKAGE_VENDOR "The Corvalen developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plug-in library that rescales Wavefront OBJ models")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(corvalen_package_name Corvalen-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_FILE_NAME ${corvalen_package_name})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
