# The files of the archive viewer, compiled into kdr_serve: `kdr serve`
# sends them and `kdr viewer DIR` writes them out. Each file gets the name it
# is served under below /static/ (and written under below DIR/static/):
#   web/viewer/*                     its own name (index.html is the page)
#   web/reader/index.js, src/**.js   reader/<path in the package>
#   the reader's npm dependencies    vendor/<package>.js, its ES module entry
# The page's import map resolves the reader's bare imports to those names.
set(viewer_source ${PROJECT_SOURCE_DIR}/web/viewer)
set(reader_source ${PROJECT_SOURCE_DIR}/web/reader)

set(viewer_embedded "")
set(viewer_inputs "")
file(GLOB viewer_own CONFIGURE_DEPENDS ${viewer_source}/*)
foreach(f ${viewer_own})
  get_filename_component(name ${f} NAME)
  list(APPEND viewer_embedded "${name}|${f}")
  list(APPEND viewer_inputs ${f})
endforeach()

# (index.js by a plain glob: a recursive one would find every index.js of
# node_modules too.)
file(GLOB reader_main CONFIGURE_DEPENDS ${reader_source}/index.js)
file(GLOB_RECURSE reader_own CONFIGURE_DEPENDS ${reader_source}/src/*.js)
list(PREPEND reader_own ${reader_main})
foreach(f ${reader_own})
  file(RELATIVE_PATH name ${reader_source} ${f})
  list(APPEND viewer_embedded "reader/${name}|${f}")
  list(APPEND viewer_inputs ${f})
endforeach()

# Each dependency's ES module entry, which must be one file: it is served
# under another name, where a relative import of its own would not resolve.
file(READ ${viewer_source}/index.html viewer_page)
if(EXISTS ${reader_source}/package.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${reader_source}/package.json)
  file(READ ${reader_source}/package.json reader_package)
  string(JSON dependency_count ERROR_VARIABLE no_dependencies LENGTH "${reader_package}" dependencies)
  if(no_dependencies)
    set(dependency_count 0)
  endif()
  set(missing_dependencies "")
  if(dependency_count GREATER 0)
    math(EXPR last "${dependency_count} - 1")
    foreach(i RANGE ${last})
      string(JSON package MEMBER "${reader_package}" dependencies ${i})
      set(package_dir ${reader_source}/node_modules/${package})
      if(NOT EXISTS ${package_dir}/package.json)
        list(APPEND missing_dependencies ${package})
        continue()
      endif()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${package_dir}/package.json)
      file(READ ${package_dir}/package.json manifest)
      string(JSON entry ERROR_VARIABLE none GET "${manifest}" exports "." import)
      if(none)
        string(JSON entry ERROR_VARIABLE none GET "${manifest}" module)
      endif()
      if(none)
        message(FATAL_ERROR "${package_dir}: the package names no ES module entry (exports[\".\"].import or module)")
      endif()
      get_filename_component(entry ${package_dir}/${entry} ABSOLUTE)
      file(READ ${entry} entry_text)
      if(entry_text MATCHES "(from|import)[ \t]*\\(?[ \t]*[\"']\\.\\.?/")
        message(FATAL_ERROR "${entry} imports files of its own; the viewer serves a dependency as one file")
      endif()
      string(FIND "${viewer_page}" "\"${package}\": \"./static/vendor/${package}.js\"" mapped)
      if(mapped EQUAL -1)
        message(FATAL_ERROR "web/viewer/index.html: the import map has no \"${package}\": \"./static/vendor/${package}.js\"")
      endif()
      list(APPEND viewer_embedded "vendor/${package}.js|${entry}")
      list(APPEND viewer_inputs ${entry})
    endforeach()
  endif()
  if(missing_dependencies)
    message(WARNING "web/reader/node_modules lacks ${missing_dependencies} (run scripts/install-deps.sh): "
                    "the viewer then reads archives only through kdr serve")
  endif()
endif()

set(viewer_list ${PROJECT_BINARY_DIR}/viewer_files.list)
string(REPLACE ";" "\n" viewer_list_text "${viewer_embedded}")
file(CONFIGURE OUTPUT ${viewer_list} CONTENT "${viewer_list_text}\n" @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/viewer_files.cpp
                   COMMAND ${CMAKE_COMMAND} -DOUT=${PROJECT_BINARY_DIR}/viewer_files.cpp -DLIST=${viewer_list}
                           -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
                   DEPENDS ${viewer_inputs} ${viewer_list} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
                   COMMENT "Embedding the viewer's files")
