# Writes OUTPUT: a C++ source that holds the sample templates of FOLDER
# (admin, sender, recipient, dsn) byte for byte, as builtin_templates.h
# declares them. Run at build time, so that a change of a sample template
# reaches the texts the daemon falls back to.
#   cmake -DFOLDER=<etc/templates> -DOUTPUT=<file.cpp> -P embed_templates.cmake
set(text "// Made by cmake/embed_templates.cmake from the sample templates.\n")
string(APPEND text "#include \"gateway/compose/builtin_templates.h\"\n\nnamespace {\n")
foreach(name admin sender recipient dsn)
  file(READ "${FOLDER}/${name}.tpl" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "const unsigned char k_${name}[] = {${bytes}};\n")
endforeach()
string(APPEND text "std::string_view Text(const unsigned char* bytes, size_t size) {\n")
string(APPEND text "  return {reinterpret_cast<const char*>(bytes), size};\n}\n")
string(APPEND text "}  // namespace\n\nstd::string_view BuiltinTemplateText(BuiltinTemplate which) {\n")
string(APPEND text "  switch (which) {\n")
foreach(pair "kAdmin;admin" "kSender;sender" "kRecipient;recipient")
  list(GET pair 0 enumerator)
  list(GET pair 1 name)
  string(APPEND text "    case BuiltinTemplate::${enumerator}:\n      return Text(k_${name}, sizeof k_${name});\n")
endforeach()
string(APPEND text "    case BuiltinTemplate::kDsn:\n      break;\n  }\n  return Text(k_dsn, sizeof k_dsn);\n}\n")
file(WRITE "${OUTPUT}" "${text}")
