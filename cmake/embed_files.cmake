# Writes OUT, a C++ file holding every file of FILES as bytes, for the
# viewer that kdr serve sends, with the entity tag of each: nothing is read
# from disk at run time.
# Usage: cmake -DOUT=file.cpp "-DFILES=a;b" -P embed_files.cmake
set(text "// Generated from kelvadorin/serve/viewer by cmake/embed_files.cmake; do not edit.\n")
string(APPEND text "#include \"kelvadorin/serve/viewer_files.hpp\"\n\nnamespace kdr::serve {\n\nnamespace {\n")
set(table "")
set(n 0)
list(SORT FILES)
foreach(f ${FILES})
  get_filename_component(name ${f} NAME)
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # The entity tag: a hash of the bytes, made once, here.
  file(SHA256 ${f} digest)
  string(SUBSTRING "${digest}" 0 16 digest)
  string(APPEND text "constexpr char file_${n}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(file_${n}, ${size}), \"\\\"v${digest}\\\"\"},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND text "\n}  // namespace\n\nstd::span<const ViewerFile> viewer_files() {\n")
string(APPEND text "  static constexpr ViewerFile files[] = {\n${table}    {\"\", {}, {}}};\n")
string(APPEND text "  return std::span<const ViewerFile>(files, ${n});\n}\n\n}  // namespace kdr::serve\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
