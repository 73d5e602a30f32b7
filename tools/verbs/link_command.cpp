// qelva link set NET [type can] [bitrate N|none] [dbitrate N] [fd on|off] |
// qelva link show NET: a virtual net's standing bit rate and mode, set from
// the shell as `ip link set` sets a CAN interface's. Unlike a program's own
// bit rate, the standing one stays when the command ends.
#include "arguments.h"
#include "commands.h"
#include "net_handle.h"
#include "net_selector.h"
#include "option_values.h"
#include "virtual_bus.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qelva::tool {

namespace {

// Shows or changes the standing bit rate of a virtual net. The arguments are kept as plain words,
// and runLinkCommand checks the verb, the net and the word count before it opens the net. Both
// verbs then read the current value: show prints it, while set lays the given key and value pairs
// over it with applyWords and sends the whole value back. A setting that is not named therefore
// keeps what the net had.
struct LinkSettings {
    std::vector<std::string> words;
};

// There are no options: settings such as "bitrate 500000" are words too. Twelve words hold the
// verb, the net and five pairs, one more than the four keys need.
const CommandTable<LinkSettings> LINK_COMMAND = {
    "set NET [bitrate N|none] [dbitrate N] [fd on|off]\n"
    "       qelva link show NET",
    "Sets or shows the standing bit rate and mode of a virtual net: they stay\n"
    "when this command ends, and the net comes back to them when a program that\n"
    "set a bit rate of its own (canSetBaudrate) closes its last handle on it.\n"
    "bitrate none: no bit rate, frames pass at memory speed. fd on: a data phase\n"
    "at dbitrate. \"type can\" is taken and ignored, as ip link writes it.",
    "argument",
    nullptr,
    0,
    addWord<LinkSettings, 12>,
    "  qelva link set qelva0 bitrate 500000\n"
    "  qelva link set qelva0 bitrate 500000 dbitrate 2000000 fd on\n"
    "  qelva link set qelva0 bitrate none\n"
    "  qelva link show qelva0",
};

// Also keeps an accepted rate within uint32_t, which applyWords casts to. The limit is written out
// again in the error text there, so the two must change together.
constexpr uint64_t RATE_MAX = 10000000;

// Applies the words after the net to value; a usage error's text, or nullptr.
const char *applyWords(const std::vector<std::string> &words, QelvaBaudrateX &value,
                       std::string &why) {
    // Starts after the verb and the net and takes two words at a time. Pairs are applied in the
    // order given, so the last one wins when a key is repeated.
    for (size_t i = 2; i < words.size(); i += 2) {
        const std::string &key = words[i];
        if (i + 1 >= words.size()) {
            why = "'" + key + "' needs a value";
            // The pointer is into the caller's string, which is why that string is passed in: a
            // local one would be gone on return.
            return why.c_str();
        }
        const char *text = words[i + 1].c_str();
        uint64_t number = 0;
        if (key == "type") {
            if (std::strcmp(text, "can") != 0) {
                why = "type must be can";
                return why.c_str();
            }
        } else if (key == "bitrate" &&
                   (std::strcmp(text, "none") == 0 || std::strcmp(text, "off") == 0)) {
            // Replaces the whole value, not just the one rate, so pairs given before this one are
            // dropped while pairs after it still apply.
            value = QelvaBaudrateX{0, NO_BAUDRATE, 0, {}};
        } else if (key == "bitrate" || key == "dbitrate") {
            // The lower bound also refuses 0, so "none" or "off" is the way to ask for no bit
            // rate.
            if (parseNumber(text, RATE_MAX, number) != nullptr || number < 1000) {
                why = "bad " + key + " '" + words[i + 1] + "': 1000 to 10000000 bits per second";
                return why.c_str();
            }
            (key == "bitrate" ? value.arbitrationRate : value.dataRate) = uint32_t(number);
        } else if (key == "fd") {
            if (std::strcmp(text, "on") != 0 && std::strcmp(text, "off") != 0) {
                why = "fd must be on or off";
                return why.c_str();
            }
            value.mode = std::strcmp(text, "on") == 0 ? 1 : 0;
        } else {
            why = "unknown setting '" + key + "': expected bitrate, dbitrate or fd";
            return why.c_str();
        }
    }
    return nullptr;
}

void printLink(uint32_t net, const QelvaBaudrateX &value) {
    // Either of two values stands for no bit rate, and both print alike.
    if (value.arbitrationRate == NO_BAUDRATE || value.arbitrationRate == 0) {
        std::printf("qelva%u: bitrate none (memory speed)\n", net);
        return;
    }
    std::printf("qelva%u: bitrate %u", net, value.arbitrationRate);
    if (value.mode == 1)
        std::printf(" dbitrate %u fd on", value.dataRate);
    std::printf("\n");
}

} // namespace

int runLinkCommand(const Tool &tool, int argc, char **argv) {
    LinkSettings settings;
    int status = parseArguments(tool, LINK_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    const std::vector<std::string> &words = settings.words;
    if (words.size() < 2 || (words[0] != "set" && words[0] != "show"))
        return usageError(tool, "give set or show, then a net (see --help)");
    uint32_t net = 0;
    if (const char *why = parseNetName(words[1].c_str(), net))
        return usageError(tool, "bad net '%s': %s", words[1].c_str(), why);
    bool show = words[0] == "show";
    // The shortest set is verb, net, key and value. "set qelva0 bitrate" is refused here; a longer
    // line with a value missing at its end, such as "bitrate 500000 fd", is refused by applyWords.
    if (show ? words.size() != 2 : words.size() < 4)
        return usageError(tool,
                          show ? "show takes only a net" : "set needs bitrate, dbitrate or fd");
    NetHandle handle;
    if (!openNet(tool, net, OpenSettings{}, handle))
        return 1;
    QelvaBaudrateX value{};
    // Needed for set as well as show: on a net at 500000, "dbitrate 2000000 fd on" must send
    // 500000 back along with the new data rate.
    if (QelvaResult result = canGetBaudrateX(handle.get(), &value)) {
        reportFailure(tool, net, "cannot read the bit rate", result);
        return 1;
    }
    if (show) {
        printLink(net, value);
        return 0;
    }
    std::string why;
    // Goes through "%s" because the text can quote the user's words, and a percent sign in them
    // must not be read as a format.
    if (const char *bad = applyWords(words, value, why))
        return usageError(tool, "%s", bad);
    // Checked on the merged value, so "fd on" alone is accepted when the net already has a data
    // rate.
    if (value.mode == 1 && value.dataRate == 0)
        return usageError(tool, "fd on needs a dbitrate");
    return sendVirtualCommand(tool, net, handle, QELVA_VIRTUAL_CMD_STANDING_BAUDRATE_X, &value,
                              "set the link")
               ? 0
               : 1;
}

} // namespace qelva::tool
