# `cmake --install`: the three library layers, the C interface, their public
# headers (never dat/internal, never the test support), the kdr command, a
# CMake package (find_package(Kelvadorin 0.2) gives kelvadorin::common,
# kelvadorin::dat, kelvadorin::tools and kelvadorin::c) and pkg-config files.
include(CMakePackageConfigHelpers)

set(KDR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvadorin)

install(TARGETS kdr_common kdr_dat kdr_tools EXPORT KelvadorinTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kdr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(layer common dat tools)
  install(DIRECTORY kelvadorin/${layer} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvadorin
          FILES_MATCHING PATTERN "*.hpp"
          PATTERN "internal" EXCLUDE)
endforeach()

if(TARGET kelvadorin)
  install(TARGETS kelvadorin EXPORT KelvadorinTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES kelvadorin/capi/kelvadorin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvadorin/capi)
endif()

install(EXPORT KelvadorinTargets NAMESPACE kelvadorin:: DESTINATION ${KDR_CMAKE_DIR})
configure_package_config_file(cmake/KelvadorinConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/KelvadorinConfig.cmake
                              INSTALL_DESTINATION ${KDR_CMAKE_DIR})
# 0.x: a minor release may change the interface, so only the same minor matches.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KelvadorinConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KelvadorinConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KelvadorinConfigVersion.cmake
        DESTINATION ${KDR_CMAKE_DIR})

# pkg-config: the prefix is taken from the .pc file's own place, so an
# installed tree can be moved.
file(RELATIVE_PATH KDR_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc kelvadorin kelvadorin-c)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
