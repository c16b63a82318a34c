# kxboard: the platform, records, toolkit and board layers as one library
# for applications, shared (libkxboard.so.2) and static (libkxboard.a),
# with its headers under include/kxboard, a CMake package and a
# pkg-config file. The layers' own static libraries stay for the tool and
# the tests; their objects are position-independent so that the shared
# library is made of the same objects.
set(KX_LIB_NAME kxboard)
# Every name of the library lives in namespace kxboard; a change of any
# exported name or of an exported object's layout takes a new major version.
set(KX_LIB_SOVERSION ${PROJECT_VERSION_MAJOR})

# The version macros of toolkit/version.h are the project's version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/toolkit/version.h)
file(STRINGS ${PROJECT_SOURCE_DIR}/toolkit/version.h KX_VERSION_LINES REGEX "^#define KXBOARD_VERSION_")
string(REGEX REPLACE ".*MAJOR ([0-9]+).*MINOR ([0-9]+).*PATCH ([0-9]+).*" "\\1.\\2.\\3" KX_HEADER_VERSION
       "${KX_VERSION_LINES}")
if(NOT KX_HEADER_VERSION VERSION_EQUAL "${PROJECT_VERSION}.0")
  message(FATAL_ERROR "toolkit/version.h says ${KX_HEADER_VERSION}, the project ${PROJECT_VERSION}")
endif()
set(KX_LIB_LAYERS kx_platform kx_records kx_toolkit kx_board)
set(KX_LIB_OBJECTS)
foreach(layer IN LISTS KX_LIB_LAYERS)
  set_target_properties(${layer} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  list(APPEND KX_LIB_OBJECTS $<TARGET_OBJECTS:${layer}>)
endforeach()

# Only the toolkit's API leaves the shared library: a version script made
# from the layers' archives leaves out the platform's internals.
set(KX_LIB_MAP ${PROJECT_BINARY_DIR}/kxboard.map)
add_custom_command(OUTPUT ${KX_LIB_MAP}
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/export-map.sh ${KX_LIB_MAP}
          $<TARGET_FILE:kx_platform> $<TARGET_FILE:kx_records> $<TARGET_FILE:kx_toolkit> $<TARGET_FILE:kx_board>
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/export-map.sh ${KX_LIB_LAYERS} VERBATIM)
add_custom_target(kxboard_map DEPENDS ${KX_LIB_MAP})

add_library(kxboard SHARED ${KX_LIB_OBJECTS})
add_dependencies(kxboard kxboard_map)
set_target_properties(kxboard PROPERTIES
  VERSION ${PROJECT_VERSION}.0 SOVERSION ${KX_LIB_SOVERSION}
  LINKER_LANGUAGE CXX LINK_DEPENDS ${KX_LIB_MAP})
target_link_options(kxboard PRIVATE -Wl,--version-script=${KX_LIB_MAP})
if(NOT KX_SANITIZE AND NOT KX_FUZZ)
  target_link_options(kxboard PRIVATE -Wl,--no-undefined)
endif()

add_library(kxboard_static STATIC ${KX_LIB_OBJECTS})
# The imported target's name, for a project that builds this one with
# add_subdirectory.
add_library(kxboard::kxboard ALIAS kxboard)
set_target_properties(kxboard_static PROPERTIES OUTPUT_NAME kxboard LINKER_LANGUAGE CXX)

# The public headers: those at the top of each layer's directory. The
# platform's backends (platform/common, posix, windows) and the system
# call table of the fault tests (platform/syscalls.h) are not part of it.
file(GLOB KX_LIB_HEADERS_PLATFORM CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.h)
list(FILTER KX_LIB_HEADERS_PLATFORM EXCLUDE REGEX "/syscalls\\.h$")
set(KX_LIB_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/${KX_LIB_NAME})
install(FILES ${KX_LIB_HEADERS_PLATFORM} DESTINATION ${KX_LIB_INCLUDE_DIR}/platform COMPONENT development)
foreach(layer records toolkit board)
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/*.h)
  install(FILES ${headers} DESTINATION ${KX_LIB_INCLUDE_DIR}/${layer} COMPONENT development)
endforeach()

foreach(target kxboard kxboard_static)
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${KX_INCLUDE_ROOT}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} INTERFACE cxx_std_17)
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${KX_LIB_NAME})
endforeach()

set(KX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${KX_LIB_NAME})
install(TARGETS kxboard EXPORT kxboard-shared
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS kxboard_static EXPORT kxboard-static
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(EXPORT kxboard-shared NAMESPACE ${KX_LIB_NAME}:: DESTINATION ${KX_CMAKE_DIR}
  FILE kxboard-shared-targets.cmake COMPONENT development)
install(EXPORT kxboard-static NAMESPACE ${KX_LIB_NAME}:: DESTINATION ${KX_CMAKE_DIR}
  FILE kxboard-static-targets.cmake COMPONENT development)

include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kxboard-config.cmake.in
  ${PROJECT_BINARY_DIR}/kxboard-config.cmake INSTALL_DESTINATION ${KX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kxboard-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kxboard-config.cmake ${PROJECT_BINARY_DIR}/kxboard-config-version.cmake
  DESTINATION ${KX_CMAKE_DIR} COMPONENT development)

# kxboard-sample-board, for an author to make a board to test against, in
# the development package (its manual page is installed with the others).
install(TARGETS make_sample_board RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)

# pkg-config: `pkg-config --cflags --libs kxboard`; the prefix is found
# from where the file lies, so that a copy installed elsewhere works too.
# It lies in the architecture's own directory where the system has one
# (lib/x86_64-linux-gnu/pkgconfig), which pkg-config searches for that
# architecture only, as a cross build needs.
set(KX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR MATCHES "${CMAKE_LIBRARY_ARCHITECTURE}")
  set(KX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig)
endif()
file(RELATIVE_PATH KX_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${KX_PC_DIR} ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/kxboard.pc.in ${PROJECT_BINARY_DIR}/kxboard.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kxboard.pc DESTINATION ${KX_PC_DIR} COMPONENT development)

# The API reference (Doxygen, from the public headers' comments), with the
# development files. -DKX_API_WARN_AS_ERROR=ON (as scripts/test has it)
# makes a Doxygen warning fail the build.
find_package(Doxygen)
option(KX_API_WARN_AS_ERROR "Fail the API reference on any Doxygen warning" OFF)
if(DOXYGEN_FOUND)
  set(KX_API_DIR ${PROJECT_BINARY_DIR}/api)
  set(KX_API_INPUT ${KX_LIB_HEADERS_PLATFORM})
  foreach(layer records toolkit board)
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/*.h)
    list(APPEND KX_API_INPUT ${headers})
  endforeach()
  list(JOIN KX_API_INPUT " " KX_API_INPUT)
  if(KX_API_WARN_AS_ERROR)
    set(KX_API_WARN_AS_ERROR FAIL_ON_WARNINGS)
  else()
    set(KX_API_WARN_AS_ERROR NO)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_command(OUTPUT ${KX_API_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${KX_API_DIR}
    COMMAND ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile
    DEPENDS ${PROJECT_BINARY_DIR}/Doxyfile ${PROJECT_SOURCE_DIR}/cmake/doxygen-filter.pl ${PROJECT_SOURCE_DIR}/docs/library.md
            ${KX_LIB_HEADERS_PLATFORM}
            ${PROJECT_SOURCE_DIR}/records ${PROJECT_SOURCE_DIR}/toolkit ${PROJECT_SOURCE_DIR}/board VERBATIM)
  add_custom_target(kxboard_api ALL DEPENDS ${KX_API_DIR}/html/index.html)
  install(DIRECTORY ${KX_API_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkxboard-dev/html
          COMPONENT development)
endif()
