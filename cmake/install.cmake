# Installs what a host needs to build against the library: libsiteshelper (static, or shared
# with BUILD_SHARED_LIBS), its public headers under include/siteshelper/, a CMake package
# (find_package(siteshelper) -> siteshelper::siteshelper) and a pkg-config file
# (siteshelper.pc). sitesctl installs itself from sitesctl/CMakeLists.txt.
include(CMakePackageConfigHelpers)

set(SITES_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(SITES_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/siteshelper)
set(SITES_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The public headers use C++20, so every consumer must compile as C++20 too.
target_compile_features(siteshelper PUBLIC cxx_std_20)

install(TARGETS siteshelper EXPORT siteshelperTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${SITES_INSTALL_INCLUDEDIR})

# The public headers: the helper, the limiter and Status, the value model, the settings,
# the site store and record, decrypt, the errors and the version, with what they include
# (the build stops, naming both, when a public header includes one missing here).
# Everything else is private and stays behind. A host includes them as
# <siteshelper/helper/sites/sites_helper.h>: the installed copies are made at build time with
# their includes rewritten from "app/..." (cmake/public_header.cmake), so that a host's own
# app/ tree or include path can never stand in for one of ours.
set(SITES_PUBLIC_HEADERS
    app/helper/sites/sites_helper.h
    app/helper/sites/site_catalogue.h
    app/helper/sites/catalogue_condition.h
    app/helper/sites/site_rate_limiter.h
    app/helper/sites/status.h
    app/helper/sites/domain_map.h
    app/helper/sites/rate_rules.h
    app/helper/sites/rate_store.h
    app/helper/sites/rate/rate_rules.h
    app/helper/sites/rate/rate_store.h
    app/helper/sites/rate/rate_store_condition.h
    app/helper/sites/rate/retry_after.h
    app/utils/value/value.h
    app/utils/value/containers.h
    app/utils/value/big_int.h
    app/utils/mutex.h
    app/utils/thread_annotations.h
    app/core/config.h
    app/core/security.h
    app/utils/error.h
    app/utils/export.h
    app/db/site_oper.h
    app/db/site_store.h
    app/db/models/rate_window.h
    app/db/models/site.h
    app/version.h)
set(SITES_PUBLIC_HEADER_COPIES "")
foreach(header IN LISTS SITES_PUBLIC_HEADERS)
  string(REGEX REPLACE "^app/" "" relative ${header})
  set(copy ${PROJECT_BINARY_DIR}/include/siteshelper/${relative})
  if(header STREQUAL "app/version.h")
    set(input ${PROJECT_BINARY_DIR}/generated/${header})
  else()
    set(input ${PROJECT_SOURCE_DIR}/${header})
  endif()
  get_filename_component(copy_dir ${copy} DIRECTORY)
  add_custom_command(
    OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${copy_dir}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${copy} -DRELATIVE=${header}
            "-DPUBLIC=${SITES_PUBLIC_HEADERS}" -P ${PROJECT_SOURCE_DIR}/cmake/public_header.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/public_header.cmake
    COMMENT "Public header siteshelper/${relative}"
    VERBATIM)
  list(APPEND SITES_PUBLIC_HEADER_COPIES ${copy})
endforeach()
add_custom_target(siteshelper_public_headers ALL DEPENDS ${SITES_PUBLIC_HEADER_COPIES})
install(DIRECTORY ${PROJECT_BINARY_DIR}/include/siteshelper DESTINATION ${SITES_INSTALL_INCLUDEDIR})

install(EXPORT siteshelperTargets NAMESPACE siteshelper:: DESTINATION ${SITES_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/siteshelperConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/siteshelperConfig.cmake
                              INSTALL_DESTINATION ${SITES_INSTALL_CMAKEDIR})
# 0.x releases may change the API between minor versions.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/siteshelperConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/siteshelperConfig.cmake
              ${PROJECT_BINARY_DIR}/siteshelperConfigVersion.cmake
        DESTINATION ${SITES_INSTALL_CMAKEDIR})

# The .pc file finds the prefix from its own location, so that an installed tree can be
# moved (or installed with `cmake --install --prefix`) and still work.
if(IS_ABSOLUTE "${SITES_INSTALL_PKGCONFIGDIR}")
  set(SITES_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _sites_pc_up "/${SITES_INSTALL_PKGCONFIGDIR}" "/")
  string(REGEX REPLACE "/$" "" _sites_pc_up "${_sites_pc_up}")
  set(SITES_PC_PREFIX "\${pcfiledir}/${_sites_pc_up}")
endif()
# A static library's dependencies are needed by every link; a shared one links its own.
if(BUILD_SHARED_LIBS)
  set(SITES_PC_REQUIRES "Requires.private")
  set(SITES_PC_KIND "shared")
else()
  set(SITES_PC_REQUIRES "Requires")
  set(SITES_PC_KIND "static")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/siteshelper.pc.in ${PROJECT_BINARY_DIR}/siteshelper.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/siteshelper.pc DESTINATION ${SITES_INSTALL_PKGCONFIGDIR})
