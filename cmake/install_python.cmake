# Run by `cmake --install` (see install.cmake): puts the Python package in the
# folder KDR_PY_PYTHON reads for the prefix of this install, with a module
# naming the installed libkelvadorin by absolute path, so that the package
# loads it without any environment variable. The prefix is only known now:
# `cmake --install --prefix` overrides the configured one.
# In: KDR_PY_PYTHON, KDR_PY_SITEDIR (may be empty), KDR_PY_PACKAGE (the
# package's source folder), KDR_PY_LIBRARY (the library's path under the
# prefix), KDR_PY_STAGING (a scratch folder of the build tree).
get_filename_component(kdr_py_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(KDR_PY_SITEDIR)
  get_filename_component(kdr_py_site "${KDR_PY_SITEDIR}" ABSOLUTE BASE_DIR "${kdr_py_prefix}")
else()
  execute_process(COMMAND "${KDR_PY_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/python_site_dir.py" "${kdr_py_prefix}"
                  OUTPUT_VARIABLE kdr_py_site RESULT_VARIABLE kdr_py_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT kdr_py_status EQUAL 0 OR kdr_py_site STREQUAL "")
    message(FATAL_ERROR "cannot ask ${KDR_PY_PYTHON} where packages go for ${kdr_py_prefix}; "
                        "set KDR_PYTHON_SITEDIR, or KDR_INSTALL_PYTHON=OFF")
  endif()
endif()
get_filename_component(kdr_py_library "${KDR_PY_LIBRARY}" ABSOLUTE BASE_DIR "${kdr_py_prefix}")

file(INSTALL "${KDR_PY_PACKAGE}" DESTINATION "${kdr_py_site}"
     FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
# The path is written without DESTDIR: it is where the library will be once
# the staged tree is in place.
string(REPLACE "\\" "\\\\" kdr_py_literal "${kdr_py_library}")
string(REPLACE "\"" "\\\"" kdr_py_literal "${kdr_py_literal}")
file(WRITE "${KDR_PY_STAGING}/_library_path.py"
     "\"\"\"Written by cmake --install: where it installed libkelvadorin.\"\"\"\n\n"
     "LIBRARY = \"${kdr_py_literal}\"\n")
file(INSTALL "${KDR_PY_STAGING}/_library_path.py" DESTINATION "${kdr_py_site}/kelvadorin")
