/*
 * Keeps a table of result names, expanded from a macro catalogue, and turns text into a result
 * code. parseResultCode() tries a negative number, then an unsigned one, then the table.
 */
#include "result_names.h"

#include "arguments.h"

#include <cctype>
#include <iterator>

#define QELVA_RESULT_ROW(name, code, text) {#name, code},

namespace qelva::tool {

const ResultName RESULT_NAMES[] = {QELVA_RESULT_CATALOGUE(QELVA_RESULT_ROW)};
#undef QELVA_RESULT_ROW
const size_t RESULT_NAME_COUNT = std::size(RESULT_NAMES);

namespace {

constexpr const char *PREFIX = "QELVA_";

// Only the given text is put in upper case, so a table name with small letters would never match.
bool sameName(const char *given, const char *name) {
    for (; *given && *name; ++given, ++name)
        if (std::toupper(static_cast<unsigned char>(*given)) != *name)
            return false;
    return *given == '\0' && *name == '\0';
}

} // namespace

const char *parseResultCode(const char *text, QelvaResult &code) {
    uint64_t value = 0;
    if (text[0] == '-') {
        if (const char *why = parseNumber(text + 1, uint64_t(INT32_MAX) + 1, value))
            return why;
        // Negated in unsigned arithmetic, which cannot overflow: "-5" gives 0xFFFFFFFB.
        code = QelvaResult(uint32_t(0) - uint32_t(value));
        return nullptr;
    }
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
        if (const char *why = parseNumber(text, 0xFFFFFFFFu, value))
            return why;
        code = QelvaResult(value);
        return nullptr;
    }
    for (size_t index = 0; index < RESULT_NAME_COUNT; ++index) {
        const char *name = RESULT_NAMES[index].name;
        // Skips the prefix's length without looking, so each catalogue name must start with it.
        if (sameName(text, name) || sameName(text, name + std::strlen(PREFIX))) {
            code = RESULT_NAMES[index].code;
            return nullptr;
        }
    }
    return "not a number or a result name (see --list)";
}

} // namespace qelva::tool
