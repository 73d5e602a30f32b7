// qelva inject NET state STATE | NET error [options]: the virtual bus's
// controller-state and error-frame injection.
#include "arguments.h"
#include "commands.h"
#include "net_handle.h"
#include "net_selector.h"
#include "option_values.h"
#include "segments.h"
#include "virtual_bus.h"

#include <string>
#include <vector>

namespace qelva::tool {

namespace {

// Builds one injection request from the command line and sends it to a virtual net. The option
// handlers and addWord fill the settings while parseArguments runs; runInjectCommand then reads
// the words by position (net, kind, state) and turns names into codes through the tables. The net
// is opened only after every word has been checked, so a usage error never reaches the bus.
struct InjectSettings {
    std::vector<std::string> words;
    uint32_t errorType = ERROR_TYPE_BIT;
    uint32_t segment = SEGMENT_START_OF_FRAME;
    bool receiving = false;
    uint64_t rxErrors = 0;
    uint64_t txErrors = 0;
    bool captureGiven = false;
    uint64_t capture = 0;
};

struct Named {
    const char *name;
    uint32_t value;
};

// "passive" and "error-passive" are two spellings of one state; the help and the error texts name
// only the first.
const Named STATES[] = {{"ok", CONTROLLER_STATE_OK},
                        {"warn", CONTROLLER_STATE_WARN},
                        {"passive", CONTROLLER_STATE_ERROR_PASSIVE},
                        {"error-passive", CONTROLLER_STATE_ERROR_PASSIVE},
                        {"bus-off", CONTROLLER_STATE_BUS_OFF}};
const Named ERROR_TYPES[] = {{"bit", ERROR_TYPE_BIT},
                             {"form", ERROR_TYPE_FORM},
                             {"stuff", ERROR_TYPE_STUFF},
                             {"other", ERROR_TYPE_OTHER}};

// N is deduced from the table itself, so a row can be added without a length to keep in step. The
// match is exact and case-sensitive; the pointer returned is to the table's own row, and nullptr
// means an unknown name.
template <size_t N> const Named *findNamed(const Named (&names)[N], const char *text) {
    for (const Named &named : names)
        if (std::strcmp(named.name, text) == 0)
            return &named;
    return nullptr;
}

// The field is a template argument, so each counter gets a plain function that fits the option
// table's handler slot. The limit of 255 matters later: runInjectCommand packs the counters into
// neighbouring bytes, and a larger receive count would spill into the transmit count.
template <uint64_t InjectSettings::*field>
const char *setCounter(InjectSettings &s, const char *value) {
    return parseNumber(value, UINT8_MAX, s.*field);
}

const OptionEntry<InjectSettings> INJECT_OPTIONS[] = {
    {"--type", "TYPE", "error type: bit, form, stuff or other (bit)",
     [](InjectSettings &s, const char *value) -> const char * {
         const Named *type = findNamed(ERROR_TYPES, value);
         if (type == nullptr)
             return "expected bit, form, stuff or other";
         s.errorType = type->value;
         return nullptr;
     }},
    {"--segment", "NAME", "where the error was seen: a segment name or code (sof)",
     [](InjectSettings &s, const char *value) -> const char * {
         const Segment *segment = segmentByText(value);
         if (segment == nullptr)
             return "not a segment name (see qelva frame --help) or a code that names one";
         s.segment = segment->code;
         return nullptr;
     }},
    {"--rx", nullptr, "the error was seen while receiving (default: sending)",
     setFlag<&InjectSettings::receiving>},
    {"--rx-errors", "N", "receive error counter, 0 to 255", setCounter<&InjectSettings::rxErrors>},
    {"--tx-errors", "N", "transmit error counter, 0 to 255", setCounter<&InjectSettings::txErrors>},
    {"--capture", "BYTE", "the error capture byte itself, instead of --type, --segment, --rx",
     [](InjectSettings &s, const char *value) -> const char * {
         s.captureGiven = true;
         return parseNumber(value, UINT8_MAX, s.capture);
     }},
};

const CommandTable<InjectSettings> INJECT_COMMAND = {
    "NET state ok|warn|passive|bus-off\n"
    "       qelva inject [options] NET error",
    "On a net of the virtual bus: puts the net's controller into a state (an event\n"
    "goes out, and sends then get the results a real controller gives), or makes\n"
    "the controller report an error frame (a CAN error event goes out).",
    "argument",
    INJECT_OPTIONS,
    std::size(INJECT_OPTIONS),
    addWord<InjectSettings, 3>,
    "  qelva inject qelva0 state bus-off\n"
    "  qelva inject qelva0 state ok\n"
    "  qelva inject --type stuff --segment crc-sequence --tx-errors 8 qelva0 error",
};

} // namespace

int runInjectCommand(const Tool &tool, int argc, char **argv) {
    InjectSettings settings;
    int status = parseArguments(tool, INJECT_COMMAND, argc, argv, settings);
    // A negative status means go on; 0 or more is already the exit status.
    if (status >= 0)
        return status;
    // Makes words[0] and words[1] valid below. The third word depends on the kind, so each branch
    // checks the count again.
    if (settings.words.size() < 2)
        return usageError(tool, "give a net and what to inject: state or error (see --help)");
    uint32_t net = 0;
    if (const char *why = parseNetName(settings.words[0].c_str(), net))
        return usageError(tool, "bad net '%s': %s", settings.words[0].c_str(), why);
    QelvaVirtualInject inject{};
    const std::string &kind = settings.words[1];
    if (kind == "state") {
        if (settings.words.size() != 3)
            return usageError(tool, "state needs one of ok, warn, passive, bus-off");
        const Named *state = findNamed(STATES, settings.words[2].c_str());
        if (state == nullptr)
            return usageError(tool, "bad state '%s': expected ok, warn, passive or bus-off",
                              settings.words[2].c_str());
        inject.kind = QELVA_VIRTUAL_INJECT_STATE;
        inject.value = state->value;
    } else if (kind == "error") {
        // There are at least two words here, so a count other than 2 means words[2] exists and can
        // be quoted.
        if (settings.words.size() != 2)
            return usageError(tool, "error takes options, not '%s'", settings.words[2].c_str());
        // A capture byte given outright wins whole: type, segment and direction are then not
        // looked at. Otherwise it is put together from the type shifted up, the direction bit and
        // the segment code. captureGiven is needed because 0 is itself a byte that --capture
        // accepts.
        uint32_t capture = settings.captureGiven
                               ? uint32_t(settings.capture)
                               : settings.errorType << ERROR_TYPE_SHIFT |
                                     (settings.receiving ? ERROR_DIRECTION_RX : 0) |
                                     settings.segment;
        inject.kind = QELVA_VIRTUAL_INJECT_ERROR_FRAME;
        // The receive counter starts at bit 8 and the transmit counter at bit 16. With --rx-errors
        // 2 --tx-errors 8 they add 0x200 and 0x80000, so the value is 0x80200 with the capture
        // byte in its low bits.
        inject.value =
            capture | uint32_t(settings.rxErrors) << 8 | uint32_t(settings.txErrors) << 16;
    } else {
        return usageError(tool, "bad kind '%s': expected state or error", kind.c_str());
    }
    NetHandle handle;
    if (!openNet(tool, net, OpenSettings{}, handle))
        return 1;
    if (!sendVirtualCommand(tool, net, handle, QELVA_VIRTUAL_CMD_INJECT, &inject, "inject"))
        return 1;
    return 0;
}

} // namespace qelva::tool
