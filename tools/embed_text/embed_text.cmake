# Writes a C++ source that defines one std::string_view holding a text file
# as it is, so that a script can live in the tree as a file of its own
# language and still be compiled into the program.
#
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DHEADER=<include> \
#         -DNAMESPACE=<ns> -DNAME=<constant> -P embed_text.cmake
#
# The text goes into a raw string literal, so it must not hold the literal's
# closing sequence.
foreach(var INPUT OUTPUT HEADER NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text: ${var} is not set")
  endif()
endforeach()
file(READ "${INPUT}" text)
set(close ")vx_embedded_text\"")
string(FIND "${text}" "${close}" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "embed_text: ${INPUT} holds ${close}")
endif()
set(out "// Generated from ${INPUT} by tools/embed_text/embed_text.cmake; do not edit.\n")
string(APPEND out "#include \"${HEADER}\"\n\n")
string(APPEND out "namespace ${NAMESPACE} {\n\n")
string(APPEND out "extern const std::string_view ${NAME} = R\"vx_embedded_text(${text})vx_embedded_text\";\n\n")
string(APPEND out "}  // namespace ${NAMESPACE}\n")
# Only a changed text touches the output, so an unchanged script rebuilds nothing.
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
