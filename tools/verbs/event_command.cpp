// qelva event [options] ID#DATA...: the text of each event. Options apply to
// the events after them, and one formatting state is carried through all of
// them, so a row of bus-load events shows the load between each pair.
#include "arguments.h"
#include "commands.h"
#include "frame_syntax.h"
#include "json.h"
#include "option_values.h"
#include "qelva.h"

#include <cinttypes>
#include <vector>

namespace qelva::tool {

namespace {

// One argument in order: a state change or an event to format.
struct Step {
    // The first four kinds change the formatting state and use value; EVENT uses event instead and
    // leaves value at 0. The text member is the pointer the parser handed over, not a copy, so the
    // argument strings must stay in place until the steps have run.
    enum Kind { TS, TS_FREQ, BAUDRATE, CONTROLLER_TYPE, EVENT } kind;
    uint64_t value;
    FrameRecord event;
    const char *text;
};

// Options and events share one list because their order matters: "--ts 5 A --ts 9 B" becomes TS 5,
// EVENT A, TS 9, EVENT B, so A is formatted at 5 and B at 9. The json flag is no step and holds
// for the whole output wherever it stands. The events member counts the EVENT steps alone, as the
// list may hold nothing but options.
struct EventSettings {
    std::vector<Step> steps;
    bool json = false;
    size_t events = 0;
};

// Setter for the options that take a number. It only records a step and leaves the state alone,
// since the events are formatted after all arguments are parsed. Kind and limit are template
// arguments, so each option gets a plain function of its own for the table.
template <Step::Kind kind, uint64_t largest>
const char *setValue(EventSettings &settings, const char *text) {
    uint64_t value = 0;
    if (const char *why = parseNumber(text, largest, value))
        return why;
    settings.steps.push_back({kind, value, {}, text});
    return nullptr;
}

// The limits match the widths of the state's fields: UINT32_MAX for the bit rate and UINT8_MAX for
// the controller type. The narrowing casts in apply rely on them, so a field and its limit must
// change together.
const OptionEntry<EventSettings> EVENT_OPTIONS[] = {
    {"--ts", "TICKS", "timestamp of the events that follow (0: none)",
     setValue<Step::TS, UINT64_MAX>},
    {"--ts-freq", "HZ", "timestamp ticks per second", setValue<Step::TS_FREQ, UINT64_MAX>},
    {"--baudrate", "BIT/S", "numerical bit rate of the bus", setValue<Step::BAUDRATE, UINT32_MAX>},
    {"--controller-type", "N", "controller type (CAN errors are decoded for 0 and 6)",
     setValue<Step::CONTROLLER_TYPE, UINT8_MAX>},
    {"--json", nullptr, "print a JSON array for scripts", setFlag<&EventSettings::json>},
};

const CommandTable<EventSettings> EVENT_COMMAND = {
    "[options] ID#DATA...",
    "Shows the text of each event, given as its identifier and payload bytes in hex;\n"
    "the length byte is the number of bytes given. Options take effect for the events\n"
    "after them, and the bus-load history is carried from one event to the next:\n"
    "  qelva event 40000001#0200004020A10700\n"
    "  qelva event --ts-freq 1000000 --baudrate 500000 --ts 1000000 40000003#00 \\\n"
    "              --ts 2000000 40000003#90D0030000000000",
    "event",
    EVENT_OPTIONS,
    std::size(EVENT_OPTIONS),
    [](EventSettings &s, const char *argument) -> const char * {
        Step step{Step::EVENT, 0, {}, argument};
        if (const char *why = parseFrameText(argument, IdentifierForm::EVENT, step.event))
            return why;
        s.steps.push_back(step);
        // Counted only after the event has parsed and its step is stored, so the count agrees with
        // the EVENT steps in the list.
        ++s.events;
        return nullptr;
    },
};

constexpr uint32_t TEXT_SIZE = 128;

// Carries one option step over into the state. A value stays until a later step of the same kind
// replaces it, so a single --ts covers all events up to the next --ts. EVENT changes nothing here;
// the caller formats it.
void apply(const Step &step, EventFormatState &state) {
    switch (step.kind) {
    case Step::TS:
        state.ts = step.value;
        break;
    case Step::TS_FREQ:
        state.ts_freq = step.value;
        break;
    case Step::BAUDRATE:
        state.baudrate = uint32_t(step.value);
        break;
    case Step::CONTROLLER_TYPE:
        state.controller_type = uint8_t(step.value);
        break;
    case Step::EVENT:
        break;
    }
}

// Writes one array element and, for the first one, the opening bracket. The caller writes the
// closing bracket after the last event. The state is printed as it stands after the event was
// formatted, so ts_last and bits_last are the values the next event starts from.
void printJson(FILE *out, bool first, const Step &step, const EventFormatState &state,
               QelvaResult result, const char *text, const char *resultName) {
    std::fputs(first ? "[" : ",", out);
    std::fputs("{\"event\":", out);
    writeJsonString(out, step.text);
    std::fputs(",\"text\":", out);
    writeJsonString(out, text);
    std::fprintf(out, ",\"result\":%u,\"resultName\":", unsigned(result));
    writeJsonString(out, resultName);
    std::fprintf(out,
                 ",\"state\":{\"ts\":%" PRIu64 ",\"ts_freq\":%" PRIu64 ",\"baudrate\":%u,"
                 "\"ts_last\":%" PRIu64 ",\"bits_last\":%" PRIu64 ",\"controller_type\":%u}}",
                 state.ts, state.ts_freq, unsigned(state.baudrate), state.ts_last, state.bits_last,
                 unsigned(state.controller_type));
}

} // namespace

int runEventCommand(const Tool &tool, int argc, char **argv) {
    EventSettings settings;
    int status = parseArguments(tool, EVENT_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    // Besides telling the user, this keeps the JSON well formed: the opening bracket comes with
    // the first event, so a run without events would print only the closing one.
    if (settings.events == 0)
        return usageError(tool, "no event given (see --help)");

    // One state for the whole run, created outside the loop and starting at zero. Making it anew
    // for each event would lose the bus-load history.
    EventFormatState state{};
    bool first = true;
    int exitStatus = 0;
    for (const Step &step : settings.steps) {
        apply(step, state);
        if (step.kind != Step::EVENT)
            continue;
        char text[TEXT_SIZE];
        QelvaResult result = canFormatEvent(&step.event, &state, text, sizeof text);
        char resultName[TEXT_SIZE];
        canFormatError(result, QELVA_TEXT_NAME, resultName, sizeof resultName);
        // A failed event does not stop the run. Those after it are still formatted, and the exit
        // status stays 1 even if they succeed.
        if (result != 0)
            exitStatus = 1;
        if (settings.json)
            printJson(tool.out, first, step, state, result, text, resultName);
        else if (result == 0)
            std::fprintf(tool.out, "%s\n", text);
        else
            std::fprintf(tool.out, "%s  [%s]\n", text, resultName);
        // Reached by events only, as option steps leave the loop body earlier. Options ahead of
        // the first event therefore do not use up the opening bracket.
        first = false;
    }
    if (settings.json)
        std::fputs("]\n", tool.out);
    return exitStatus;
}

} // namespace qelva::tool
