# Installs what a host needs to build against the library: libsiteshelper.a, its public
# headers, a CMake package (find_package(siteshelper) -> siteshelper::siteshelper) and a
# pkg-config file (siteshelper.pc). sitesctl installs itself from sitesctl/CMakeLists.txt.
include(CMakePackageConfigHelpers)

set(SITES_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/siteshelper)
set(SITES_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/siteshelper)
set(SITES_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The public headers use C++20, so every consumer must compile as C++20 too.
target_compile_features(siteshelper PUBLIC cxx_std_20)

install(TARGETS siteshelper EXPORT siteshelperTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${SITES_INSTALL_INCLUDEDIR})

# Headers keep their paths below app/, as hosts include them ("app/helper/sites/...").
# Files named *_internal.h are implementation details and stay behind.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/ DESTINATION ${SITES_INSTALL_INCLUDEDIR}/app
        FILES_MATCHING PATTERN "*.h" PATTERN "*_internal.h" EXCLUDE)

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
configure_file(${CMAKE_CURRENT_LIST_DIR}/siteshelper.pc.in ${PROJECT_BINARY_DIR}/siteshelper.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/siteshelper.pc DESTINATION ${SITES_INSTALL_PKGCONFIGDIR})
