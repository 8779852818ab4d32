# Turns every file under TEMPLATES_DIR into a string constant of
# orv::api_firewall::templates, written to OUTPUT, so that an installed module
# carries its templates. The constant's name is the file's path below
# TEMPLATES_DIR without a trailing ".in", every other character than a letter
# or digit replaced by "_" (api/route.py.in -> api_route_py).
file(GLOB_RECURSE files RELATIVE ${TEMPLATES_DIR} ${TEMPLATES_DIR}/*)
list(SORT files)
set(out "// Generated from templates/ by cmake/embed_templates.cmake; do not edit.\n")
string(APPEND out "#include \"orv_core/api_firewall/templates.hpp\"\n\n")
string(APPEND out "namespace orv::api_firewall::templates {\n\n")
foreach(f IN LISTS files)
  string(REGEX REPLACE "\\.in$" "" name "${f}")
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" name "${name}")
  file(READ ${TEMPLATES_DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Every byte as an escape: no character of a template can end the literal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND out "const std::string_view ${name}{\"${escaped}\", ${size}};\n\n")
endforeach()
string(APPEND out "}  // namespace orv::api_firewall::templates\n")
file(WRITE ${OUTPUT} "${out}")
