# `cmake --install`: the three library layers, the C interface, their public
# headers (listed below; never dat/internal, never the test support), the kdr
# command, the Python package, a CMake package (find_package(Kelvadorin 0.2)
# gives kelvadorin::common, kelvadorin::dat, kelvadorin::tools and
# kelvadorin::c) and pkg-config files.
include(CMakePackageConfigHelpers)

set(KDR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvadorin)

install(TARGETS kdr_common kdr_dat kdr_tools EXPORT KelvadorinTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kdr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public headers, named one by one: a header becomes part of the
# installed interface only when it is added here. Internal headers
# (dat/internal, the extraction's test switch) and the test support never are.
set(KDR_PUBLIC_HEADERS
    common/math.hpp

    dat/archive/archive_source.hpp
    dat/archive/format.hpp
    dat/archive/reader.hpp
    dat/archive/writer.hpp
    dat/byte_cursor.hpp
    dat/coding.hpp
    dat/error.hpp
    dat/file_type/animation.hpp
    dat/file_type/archive_patch.hpp
    dat/file_type/dat_file_type.hpp
    dat/file_type/index_page_map.hpp
    dat/file_type/indexed_integrity_manifest.hpp
    dat/file_type/integrity_manifest.hpp
    dat/file_type/motion_kinematics.hpp
    dat/file_type/motion_table.hpp
    dat/file_type/setup_model.hpp
    dat/file_type/spell_table.hpp
    dat/file_type/surface.hpp
    dat/file_type/surface_texture.hpp
    dat/file_type/table_ids.hpp
    dat/file_type/texture.hpp
    dat/geometry.hpp
    dat/graphics.hpp
    dat/landblock.hpp
    dat/log.hpp
    dat/manifest.hpp
    dat/posix_sink.hpp
    dat/resource_namespace.hpp
    dat/retrying.hpp
    dat/utf8.hpp
    dat/utils.hpp
    dat/version.hpp
    dat/walk.hpp

    tools/dat2kdr.hpp
    tools/dat_shard.hpp
    tools/error.hpp
    tools/base/byte_budget_cache.hpp
    tools/base/interrupts_blocked.hpp
    tools/extract/extract.hpp
    tools/extract/extract_images.hpp
    tools/id_text.hpp
    tools/image/png_encode.hpp
    tools/image/rgba_image.hpp
    tools/image/texture_decode.hpp
    tools/inspect/texture_lookup.hpp
    tools/input/archive_open.hpp
    tools/input/container_file.hpp
    tools/input/extraction_manifest.hpp
    tools/extracted_folder.hpp
    tools/input/record_input.hpp
    tools/spell_source.hpp
    tools/inspect/archive_check.hpp
    tools/inspect/archive_diff.hpp
    tools/inspect/archive_totals.hpp
    tools/inspect/entry_listing.hpp
    tools/inspect/entry_lookup.hpp
    tools/inspect/entry_page.hpp
    tools/inspect/entry_selection.hpp
    tools/inspect/integrity.hpp
    tools/inspect/namespace_check.hpp
    tools/inspect/patch_entries.hpp
    tools/inspect/record_json.hpp
    tools/inspect/record_show.hpp
    tools/inspect/report_json.hpp
    tools/run/archive_output.hpp
    tools/io/atomic_output.hpp
    tools/io/file_system.hpp
    tools/io/forwarding_file_system.hpp
    tools/kinematics_derivation.hpp
    tools/net/archive_url.hpp
    tools/net/http_client.hpp
    tools/net/http_options.hpp
    tools/net/http_source.hpp
    tools/net/multi_range_get.hpp
    tools/patch/make_patch.hpp
    tools/sync/patch_sync_source.hpp
    tools/run/archive_writer.hpp
    tools/run/progress.hpp
    tools/run/run_options.hpp
    tools/run/task_workers.hpp
    tools/spell_export.hpp
    tools/sync/sync_archive.hpp
    tools/sync/sync_source.hpp)
foreach(header ${KDR_PUBLIC_HEADERS})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES kelvadorin/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvadorin/${header_dir})
endforeach()

if(TARGET kelvadorin)
  install(TARGETS kelvadorin EXPORT KelvadorinTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES kelvadorin/capi/kelvadorin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvadorin/capi)

  # The Python package over it, where python3 finds it for the install prefix
  # (Debian's: /usr/local/lib/python3.X/dist-packages for /usr/local), told
  # where the library is. The folder is asked of the interpreter when
  # installing, since `cmake --install --prefix` may change the prefix.
  # Debian's python3 first, as the package's tests use it.
  option(KDR_INSTALL_PYTHON "cmake --install installs the Python package too" ON)
  find_program(KDR_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KDR_PYTHON3 python3)
  set(KDR_PYTHON_SITEDIR "" CACHE PATH
      "Where cmake --install puts the Python package (absolute or under the prefix); empty: where KDR_PYTHON3 reads packages for the prefix")
  if(KDR_INSTALL_PYTHON)
    if(NOT KDR_PYTHON3)
      message(FATAL_ERROR "no python3 to install the Python package for: set KDR_PYTHON3, or KDR_INSTALL_PYTHON=OFF")
    endif()
    install(CODE "set(KDR_PY_PYTHON \"${KDR_PYTHON3}\")
set(KDR_PY_SITEDIR \"${KDR_PYTHON_SITEDIR}\")
set(KDR_PY_PACKAGE \"${PROJECT_SOURCE_DIR}/python/kelvadorin\")
set(KDR_PY_LIBRARY \"${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:kelvadorin>\")
set(KDR_PY_STAGING \"${PROJECT_BINARY_DIR}/python_install\")" COMPONENT python)
    install(SCRIPT cmake/install_python.cmake COMPONENT python)
  endif()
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
