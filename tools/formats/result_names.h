// The library's result-code catalogue as a table, from the public header's
// list: names for reading codes back from text and for --list.
#pragma once

#include "qelva.h"

#include <cstddef>

namespace qelva::tool {

struct ResultName {
    const char *name;
    QelvaResult code;
};

extern const ResultName RESULT_NAMES[];
extern const size_t RESULT_NAME_COUNT;

// A code given as decimal (87), hexadecimal (0xE0000001), a negative 32-bit
// number as printf("%d") shows it (-536870911) or its name, with or without
// the prefix, in any case (QELVA_RX_TIMEOUT, rx_timeout). Returns nullptr or
// the reason for refusing.
const char *parseResultCode(const char *text, QelvaResult &code);

} // namespace qelva::tool
