// Writing JSON strings for the tool's --json output.
#pragma once

#include <cstdio>

namespace qelva::tool {

inline void writeJsonString(FILE *out, const char *text) {
    std::fputc('"', out);
    for (const char *c = text; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\')
            std::fprintf(out, "\\%c", byte);
        else if (byte < 0x20)
            std::fprintf(out, "\\u%04x", byte);
        else
            std::fputc(byte, out);
    }
    std::fputc('"', out);
}

} // namespace qelva::tool
