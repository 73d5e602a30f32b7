// Runs the tool in-process with its output caught, as the tests do.
#pragma once

#include "qelva_tool.h"
#include "scratch_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qelva::test {

// Calls the tool's entry point inside the test process and returns its exit status with both
// output streams as text. runTool builds an argument list as main would get it, lends the tool two
// scratch files and reads them back through readBack, which also closes them. The remaining
// helpers search that text or split it into lines.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

inline std::string readBack(FILE *file) {
    std::string text;
    std::rewind(file);
    // An int keeps a 0xFF byte apart from EOF, which a char could not.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text += char(c);
    std::fclose(file);
    return text;
}

inline ToolRun runTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "qelva");
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    FILE *out = scratchFile();
    FILE *err = scratchFile();
    EXPECT_TRUE(out && err);
    if (!out || !err)
        return {-1, "", "no scratch file"};
    int status = tool::runQelvaTool(int(arguments.size()), argv.data(), out, err);
    return {status, readBack(out), readBack(err)};
}

inline bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

inline std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // A closing newline adds no empty last line: "a\nb\n" gives two lines, "a\n\nb" three.
        start = end + 1;
    }
    return lines;
}

} // namespace qelva::test
