// qelva status NET: what the library and the net's backend tell about it.
#include "arguments.h"
#include "commands.h"
#include "json.h"
#include "net_handle.h"
#include "net_selector.h"
#include "option_values.h"
#include "virtual_bus.h"

#include <string>

namespace qelva::tool {

namespace {

// Gathers what can be learned about one net into a Facts record, then prints it as aligned text or
// as one JSON object. runStatusCommand parses the arguments, opens the net and queries the handle;
// printText and printJson only format what it found. The basic status must be readable or the
// command fails, while the bit rate, build text and bus statistics are optional: each has a flag
// that the printers check before using the value.
struct StatusSettings {
    bool haveNet = false;
    uint32_t net = 0;
    bool json = false;
};

const OptionEntry<StatusSettings> STATUS_OPTIONS[] = {
    {"--json", nullptr, "print a JSON object for scripts", setFlag<&StatusSettings::json>, 'j'},
};

const CommandTable<StatusSettings> STATUS_COMMAND = {
    "[options] NET",
    "Shows the versions of the net's driver (or plug-in) and of the library, the\n"
    "build text the driver reports, the bit rate, the fill of this handle's receive\n"
    "queue, the frames it dropped and, on the virtual bus, the controller state and\n"
    "the bus's own counters.",
    "argument",
    STATUS_OPTIONS,
    std::size(STATUS_OPTIONS),
    [](StatusSettings &s, const char *argument) -> const char * {
        // A second positional argument is refused here, before it can replace the net already
        // parsed.
        if (s.haveNet)
            return "only one net at a time";
        s.haveNet = true;
        return parseNetName(argument, s.net);
    },
    "  qelva status qelva0\n"
    "  qelva status --json 3",
};

// Splits the version into two 4-bit parts and an 8-bit one, each printed in decimal: 0x1234 gives
// "1.2.52". The longest result, "15.15.255", fits the buffer.
std::string versionText(uint16_t version) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u", unsigned(version >> 12),
                  unsigned(version >> 8 & 0xF), unsigned(version & 0xFF));
    return text;
}

// printJson writes these words as controllerState too, so rewording one changes what scripts read.
const char *stateName(uint32_t state) {
    switch (state) {
    case CONTROLLER_STATE_OK:
        return "ok";
    case CONTROLLER_STATE_WARN:
        return "warn";
    case CONTROLLER_STATE_ERROR_PASSIVE:
        return "error passive";
    case CONTROLLER_STATE_BUS_OFF:
        return "bus-off";
    default:
        return "unknown";
    }
}

// A zero in a field whose flag is false means nothing was reported, not a measured zero.
struct Facts {
    StatusRecord status{};
    bool haveBitrate = false;
    uint32_t bitrate = 0;
    bool haveInfo = false;
    std::string buildText;
    bool haveStats = false;
    QelvaVirtualStats stats{};
};

std::string bitrateText(const Facts &facts) {
    if (!facts.haveBitrate)
        return "not reported";
    if (facts.bitrate == NO_BAUDRATE)
        return "not set";
    char text[48];
    // The listen-only flag shares a word with the rate, so it is masked off before comparing and
    // printing: 500000 with the flag set gives "500000 bit/s, listen only". Masked values from
    // AUTOBAUD up are shown as raw hex, flag included.
    if ((facts.bitrate & ~LOM_FLAG) < AUTOBAUD)
        std::snprintf(text, sizeof text, "%u bit/s%s", unsigned(facts.bitrate & ~LOM_FLAG),
                      facts.bitrate & LOM_FLAG ? ", listen only" : "");
    else
        std::snprintf(text, sizeof text, "0x%08X", unsigned(facts.bitrate));
    return text;
}

void printText(FILE *out, uint32_t net, const Facts &f) {
    std::fprintf(out, "net           %s\n", interfaceName(net).c_str());
    std::fprintf(out, "driver        %s (0x%04X)\n", versionText(f.status.driverVersion).c_str(),
                 unsigned(f.status.driverVersion));
    std::fprintf(out, "library       %s (0x%04X)\n", versionText(f.status.libraryVersion).c_str(),
                 unsigned(f.status.libraryVersion));
    std::fprintf(out, "firmware      %s\n", f.haveInfo ? f.buildText.c_str() : "not reported");
    std::fprintf(out, "bit rate      %s\n", bitrateText(f).c_str());
    std::fprintf(out, "rx queue      %u frames waiting\n", unsigned(f.status.replyWordA));
    std::fprintf(out, "dropped       %u frames\n", unsigned(f.status.replyComposite));
    if (!f.haveStats) {
        std::fprintf(out, "controller    not reported\n");
        return;
    }
    const QelvaVirtualStats &s = f.stats;
    std::fprintf(out, "controller    %s\n", stateName(s.controllerState));
    std::fprintf(out, "queues        rx %u of %u, tx %u of %u\n", unsigned(s.rxQueued),
                 unsigned(s.rxCapacity), unsigned(s.txQueued), unsigned(s.txCapacity));
    std::fprintf(out, "handles       %u on the net\n", unsigned(s.handles));
    std::fprintf(out, "bus           %llu frames, %llu bits\n", (unsigned long long)s.framesOnBus,
                 (unsigned long long)s.bitsOnBus);
}

void printJson(FILE *out, uint32_t net, const Facts &f) {
    std::fprintf(out, "{\"net\":%u,\"interface\":\"%s\",\"driverVersion\":\"%s\",", unsigned(net),
                 interfaceName(net).c_str(), versionText(f.status.driverVersion).c_str());
    std::fprintf(out, "\"libraryVersion\":\"%s\",\"firmware\":",
                 versionText(f.status.libraryVersion).c_str());
    // The build text comes from the driver, so it goes through writeJsonString; the version
    // strings hold only digits and dots and can be printed directly.
    if (f.haveInfo)
        writeJsonString(out, f.buildText.c_str());
    else
        std::fputs("null", out);
    std::fputs(",\"bitrate\":", out);
    // Scripts get the bare rate without the listen-only flag, and null where the text form would
    // fall back to hex.
    if (f.haveBitrate && (f.bitrate & ~LOM_FLAG) < AUTOBAUD)
        std::fprintf(out, "%u", unsigned(f.bitrate & ~LOM_FLAG));
    else
        std::fputs("null", out);
    std::fprintf(out, ",\"rxWaiting\":%u,\"dropped\":%u,\"controllerState\":",
                 unsigned(f.status.replyWordA), unsigned(f.status.replyComposite));
    // Without statistics the object ends here: controllerState is null and the queue, handle and
    // bus keys are absent, so scripts must not count on them.
    if (!f.haveStats) {
        std::fputs("null}\n", out);
        return;
    }
    const QelvaVirtualStats &s = f.stats;
    std::fprintf(out,
                 "\"%s\",\"rxQueued\":%u,\"rxCapacity\":%u,\"rxDropped\":%u,\"txQueued\":%u,"
                 "\"txCapacity\":%u,\"handles\":%u,\"framesOnBus\":%llu,\"bitsOnBus\":%llu}\n",
                 stateName(s.controllerState), unsigned(s.rxQueued), unsigned(s.rxCapacity),
                 unsigned(s.rxDropped), unsigned(s.txQueued), unsigned(s.txCapacity),
                 unsigned(s.handles), (unsigned long long)s.framesOnBus,
                 (unsigned long long)s.bitsOnBus);
}

} // namespace

int runStatusCommand(const Tool &tool, int argc, char **argv) {
    StatusSettings settings;
    int status = parseArguments(tool, STATUS_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    if (!settings.haveNet)
        return usageError(tool, "no net given (see --help)");
    NetHandle handle;
    if (!openNet(tool, settings.net, OpenSettings{}, handle))
        return 1;
    Facts facts;
    // Any nonzero result ends the command, since both printers use the status record without a
    // flag to guard it.
    if (QelvaResult result = canStatus(handle.get(), &facts.status)) {
        reportFailure(tool, settings.net, "cannot read the status", result);
        return 1;
    }
    // From here on a failed query only leaves its flag false, and the command still succeeds.
    facts.haveBitrate = canGetBaudrate(handle.get(), &facts.bitrate) == QELVA_SUCCESS;
    QelvaInfoRecord info{};
    if (canIoctl(handle.get(), QELVA_CMD_GET_INFO, &info) == QELVA_SUCCESS) {
        // Terminating the array by force keeps the string copy below within its bounds, even if
        // the driver filled every byte.
        info.buildText[QELVA_BUILD_TEXT_SIZE - 1] = '\0';
        // An empty build text counts as not reported.
        facts.haveInfo = info.buildText[0] != '\0';
        facts.buildText = info.buildText;
    }
    // This command belongs to the virtual bus, so failure is an ordinary outcome on other nets and
    // prints no error.
    facts.haveStats = canIoctl(handle.get(), QELVA_VIRTUAL_CMD_STATS, &facts.stats) == 0;
    if (settings.json)
        printJson(tool.out, settings.net, facts);
    else
        printText(tool.out, settings.net, facts);
    return 0;
}

} // namespace qelva::tool
