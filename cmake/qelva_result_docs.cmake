# Makes the reference's page of result codes from the catalogue in qelva.h:
# one documented enumerator per row (name, code and text), so that the
# reference lists every code and the functions' results link to them. Run as
# a script: cmake -DHEADER=qelva.h -DOUTPUT=qelva_results.h -P this file.
file(READ ${HEADER} header)
string(REGEX MATCH "#define QELVA_RESULT_CATALOGUE\\(X\\)[^\n]*\n([^\n]*\\\\\n)*[^\n]*\n" catalogue "${header}")
if(NOT catalogue)
  message(FATAL_ERROR "no QELVA_RESULT_CATALOGUE in ${HEADER}")
endif()
string(REPLACE "\\\n" " " catalogue "${catalogue}")
string(REGEX MATCHALL "X\\((QELVA_[A-Z0-9_]+),[ \t]*0x[0-9A-Fa-f]+u,[ \t]*\"[^\"]*\"\\)" rows "${catalogue}")
list(LENGTH rows count)
if(count LESS 2)
  message(FATAL_ERROR "the catalogue in ${HEADER} has ${count} rows")
endif()
set(body "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "X\\(([A-Z0-9_]+),[ \t]*(0x[0-9A-Fa-f]+)u,[ \t]*\"([^\"]*)\"\\)" "\\1;\\2;\\3" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 code)
  list(GET fields 2 text)
  # Win32 codes are known by their decimal numbers (87, 997), the product's
  # own by their hexadecimal ones.
  math(EXPR decimal "${code}" OUTPUT_FORMAT DECIMAL)
  if(decimal LESS 65536)
    set(number "${decimal} (${code})")
  else()
    set(number "${code}")
  endif()
  string(APPEND body "    ${name} = ${code}u, /**< ${number}: \"${text}\" */\n")
endforeach()
file(WRITE ${OUTPUT}.new "/** @file qelva_results.h
 * The result codes of qelva.h, one per row of #QELVA_RESULT_CATALOGUE, with
 * the text canFormatError gives for each. Programs include qelva.h, which
 * declares them; this page is made from that catalogue.
 */
/**
 * The result codes: the values a ::QelvaResult takes. Each enumerator is the
 * code of one row of #QELVA_RESULT_CATALOGUE, shown with its number and its
 * description (canFormatError with QELVA_TEXT_DESCRIPTION; QELVA_TEXT_NAME
 * gives the enumerator's name). In C the enumerators hold the same 32 bits as
 * signed values, so comparing one with a QelvaResult works in C and C++.
 * Codes outside the catalogue (other Win32 system error codes, or a
 * backend's own) are returned unchanged; canFormatError names them
 * QELVA_UNKNOWN.
 */
enum QelvaResultCode {
${body}};
")
# Rewritten only when the rows changed, so that the reference is not made
# again for nothing.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
