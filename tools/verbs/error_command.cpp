// qelva error CODE...: the name and description of result codes.
#include "arguments.h"
#include "commands.h"
#include "json.h"
#include "option_values.h"
#include "qelva.h"
#include "result_names.h"

#include <vector>

namespace qelva::tool {

namespace {

// Codes are kept in the order given, and duplicates are kept too. A row of output is printed for
// each entry.
struct ErrorSettings {
    std::vector<uint32_t> codes;
    bool json = false;
    bool list = false;
};

const OptionEntry<ErrorSettings> ERROR_OPTIONS[] = {
    {"--json", nullptr, "print a JSON array for scripts", setFlag<&ErrorSettings::json>, 'j'},
    {"--list", nullptr, "show every code of the catalogue", setFlag<&ErrorSettings::list>, 'l'},
};

const CommandTable<ErrorSettings> ERROR_COMMAND = {
    "[options] CODE...",
    "Shows the symbolic name and the description of each result code. A code is\n"
    "decimal (87), hexadecimal with 0x (0xE0000001), negative as a program printed\n"
    "it with %d (-536870911) or a name (QELVA_RX_TIMEOUT, rx_timeout).",
    "code",
    ERROR_OPTIONS,
    std::size(ERROR_OPTIONS),
    [](ErrorSettings &s, const char *argument) -> const char * {
        // parseResultCode hands back null on success or the reason as text, which is passed on
        // unchanged. A code is stored only once it has parsed.
        QelvaResult code = 0;
        if (const char *why = parseResultCode(argument, code))
            return why;
        s.codes.push_back(code);
        return nullptr;
    },
    "  qelva error 0xE0000001 87\n"
    "  qelva error -536870911 QELVA_MESSAGE_LOST\n"
    "  qelva error --list --json",
    true,
};

// Room for the longest text with the number of an unknown code.
constexpr uint32_t TEXT_SIZE = 128;

} // namespace

int runErrorCommand(const Tool &tool, int argc, char **argv) {
    ErrorSettings settings;
    // A status of zero or more is a finished run and becomes the exit status; a negative one means
    // the settings are filled and the command goes on.
    int status = parseArguments(tool, ERROR_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    // The catalogue is appended after the codes from the command line, so a code given along with
    // --list is shown twice if the catalogue has it. This has to come before the empty check, or
    // --list alone would be refused.
    if (settings.list)
        for (size_t index = 0; index < RESULT_NAME_COUNT; ++index)
            settings.codes.push_back(RESULT_NAMES[index].code);
    if (settings.codes.empty())
        return usageError(tool, "no code given (see --help)");

    if (settings.json)
        std::fputc('[', tool.out);
    for (size_t index = 0; index < settings.codes.size(); ++index) {
        uint32_t code = settings.codes[index];
        char name[TEXT_SIZE];
        char description[TEXT_SIZE];
        canFormatError(code, QELVA_TEXT_NAME, name, sizeof name);
        canFormatError(code, QELVA_TEXT_DESCRIPTION, description, sizeof description);
        if (!settings.json) {
            std::fprintf(tool.out, "0x%08X  %-28s  %s\n", unsigned(code), name, description);
            continue;
        }
        // JSON has no hexadecimal numbers, so the code appears as a decimal number and again as a
        // string: 87 gives "code":87 and "hex":"0x00000057". The comma goes before each element
        // but the first.
        std::fprintf(tool.out, "%s{\"code\":%u,\"hex\":\"0x%08X\",\"name\":", index ? "," : "",
                     unsigned(code), unsigned(code));
        writeJsonString(tool.out, name);
        std::fputs(",\"description\":", tool.out);
        writeJsonString(tool.out, description);
        std::fputc('}', tool.out);
    }
    if (settings.json)
        std::fputs("]\n", tool.out);
    return 0;
}

} // namespace qelva::tool
