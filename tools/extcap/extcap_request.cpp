/*
 * Turns the command line into an ExtcapRequest with the help of a table. readExtcapRequest looks
 * up each word in OPTIONS, fetches a value in the way the entry's Takes demands and calls its
 * apply function, which stores into the request or returns a reason. What the chosen action needs
 * is checked after the last word, so the options may come in any order.
 */
#include "extcap_request.h"

#include "arguments.h"
#include "net_selector.h"

#include <cstring>

namespace qelva::extcap {

// The tool's nets, frames and capture files.
using namespace qelva::tool;

namespace {

// OPTIONAL: a boolean whose value, when the next word is one, follows.
enum class Takes { NOTHING, VALUE, OPTIONAL };

// apply receives a null value for NOTHING, and for OPTIONAL when no boolean follows, so those
// entries must not read it unchecked.
struct Option {
    const char *name;
    Takes takes;
    const char *(*apply)(ExtcapRequest &request, const char *value);
};

// Repeating the same action is accepted, a different second one is refused; that includes --help
// next to --capture.
const char *setAction(ExtcapRequest &request, ExtcapAction action) {
    if (request.action != ExtcapAction::NONE && request.action != action)
        return "more than one of --extcap-interfaces, --extcap-dlts, --extcap-config, --capture";
    request.action = action;
    return nullptr;
}

// Case matters, so "True" is refused, and a refused word leaves the flag as it was.
// readExtcapRequest also uses this to test whether the next word is a value at all.
const char *readBoolean(const char *value, bool &flag) {
    static const char *const TRUE_WORDS[] = {"true", "1", "yes", "on"};
    static const char *const FALSE_WORDS[] = {"false", "0", "no", "off"};
    for (const char *word : TRUE_WORDS)
        if (std::strcmp(value, word) == 0)
            return flag = true, nullptr;
    for (const char *word : FALSE_WORDS)
        if (std::strcmp(value, word) == 0)
            return flag = false, nullptr;
    return "expected true or false";
}

// Options that do nothing still need their table entry: unknown names are refused, and without
// Takes::VALUE their value would be read as the next option.
const char *ignore(ExtcapRequest &, const char *) {
    return nullptr;
}

const Option OPTIONS[] = {
    {"--extcap-interfaces", Takes::NOTHING,
     [](ExtcapRequest &r, const char *) { return setAction(r, ExtcapAction::INTERFACES); }},
    {"--extcap-dlts", Takes::NOTHING,
     [](ExtcapRequest &r, const char *) { return setAction(r, ExtcapAction::DLTS); }},
    {"--extcap-config", Takes::NOTHING,
     [](ExtcapRequest &r, const char *) { return setAction(r, ExtcapAction::CONFIG); }},
    {"--capture", Takes::NOTHING,
     [](ExtcapRequest &r, const char *) { return setAction(r, ExtcapAction::CAPTURE); }},
    {"--help", Takes::NOTHING,
     [](ExtcapRequest &r, const char *) { return setAction(r, ExtcapAction::HELP); }},
    {"--extcap-interface", Takes::VALUE,
     [](ExtcapRequest &r, const char *value) -> const char * {
         r.interfaceGiven = true;
         return parseNetName(value, r.net);
     }},
    {"--fifo", Takes::VALUE,
     [](ExtcapRequest &r, const char *value) -> const char * {
         r.fifo = value;
         return r.fifo.empty() ? "expected a path" : nullptr;
     }},
    {"--events", Takes::OPTIONAL,
     [](ExtcapRequest &r, const char *value) {
         return value ? readBoolean(value, r.events) : (r.events = true, nullptr);
     }},
    {"--listen-only", Takes::NOTHING,
     [](ExtcapRequest &r, const char *) -> const char * { return r.listenOnly = true, nullptr; }},
    {"--filter", Takes::VALUE,
     [](ExtcapRequest &r, const char *value) -> const char * {
         r.filter = value;
         return nullptr;
     }},
    {"--bitrate", Takes::VALUE,
     [](ExtcapRequest &r, const char *value) -> const char * {
         uint64_t rate = 0;
         if (std::strcmp(value, "leave") == 0 || value[0] == '\0')
             return r.bitrate = 0, nullptr;
         // 0 is refused here because in the request it means leaving the rate alone.
         if (parseNumber(value, UINT32_MAX, rate) != nullptr || rate == 0)
             return "expected leave or the bit rate in bit/s";
         r.bitrate = uint32_t(rate);
         return nullptr;
     }},
    {"--extcap-version", Takes::VALUE, ignore},
    {"--extcap-capture-filter", Takes::VALUE, ignore},
    {"--extcap-control-in", Takes::VALUE, ignore},
    {"--extcap-control-out", Takes::VALUE, ignore},
    {"--extcap-reload-option", Takes::VALUE, ignore},
};

const Option *findOption(const std::string &name) {
    for (const Option &option : OPTIONS)
        if (name == option.name)
            return &option;
    return nullptr;
}

} // namespace

const char *readExtcapRequest(int argc, char **argv, ExtcapRequest &request) {
    // Static so that the returned text outlives the call; the next refusal overwrites it.
    static std::string reason;
    request = ExtcapRequest{};
    for (int index = 1; index < argc; ++index) {
        std::string word = argv[index];
        size_t equals = word.find('=');
        // Without '=' the position is npos and substr gives the whole word. Only the first '='
        // splits, so a value may contain others.
        std::string name = word.substr(0, equals);
        const Option *option = findOption(name);
        if (option == nullptr)
            return reason = "unknown option " + name, reason.c_str();
        const char *value = nullptr;
        if (option->takes == Takes::VALUE) {
            // The next word is taken whatever it looks like: "--fifo --events" makes "--events"
            // the path.
            if (equals != std::string::npos)
                value = argv[index] + equals + 1;
            else if (index + 1 < argc)
                value = argv[++index];
            else
                return reason = name + " needs a value", reason.c_str();
        } else if (option->takes == Takes::OPTIONAL) {
            // The next word is consumed only if it reads as a boolean: "--events false" uses up
            // two words, while "--events --capture" leaves --capture to be read as an option.
            bool ignored = false;
            if (equals != std::string::npos)
                value = argv[index] + equals + 1;
            else if (index + 1 < argc && readBoolean(argv[index + 1], ignored) == nullptr)
                value = argv[++index];
        } else if (equals != std::string::npos) {
            return reason = name + " takes no value", reason.c_str();
        }
        if (const char *why = option->apply(request, value))
            return reason = name + ": " + why, reason.c_str();
    }
    bool needsNet = request.action == ExtcapAction::DLTS ||
                    request.action == ExtcapAction::CONFIG ||
                    request.action == ExtcapAction::CAPTURE;
    if (needsNet && !request.interfaceGiven)
        return "--extcap-interface qelvaN is needed";
    if (request.action == ExtcapAction::CAPTURE && request.fifo.empty())
        return "--capture needs --fifo PATH";
    return nullptr;
}

} // namespace qelva::extcap
