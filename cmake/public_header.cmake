# Makes the installed copy of one public header: every `#include "app/X"` becomes
# `#include <siteshelper/X>`, so that a host's own app/ tree can never shadow a header of
# ours. A public header that includes a header outside the public set, or any other quoted
# header, is an error: the installed package would not compile, or would pick up the
# host's file.
#   cmake -DINPUT=<header> -DOUTPUT=<copy> -DRELATIVE=<app/...> -DPUBLIC=<app/...;...> -P public_header.cmake
file(READ "${INPUT}" text)
string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
foreach(include IN LISTS includes)
  string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" path "${include}")
  if(NOT path MATCHES "^app/")
    message(FATAL_ERROR "${RELATIVE}: public headers include ours as \"app/...\", not \"${path}\"")
  endif()
  list(FIND PUBLIC "${path}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "${RELATIVE} includes ${path}, which is not a public header")
  endif()
  string(REGEX REPLACE "^app/" "" installed "${path}")
  string(REPLACE "${include}" "#include <siteshelper/${installed}>" text "${text}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
