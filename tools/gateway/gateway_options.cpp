/*
 * Turns the command line into an Options record, going through the arguments once from left to
 * right. Failures travel as text: an empty string means success, anything else is the message for
 * the user, and parsing stops at the first one. Options stored before the failing argument stay
 * stored, so the record is only meaningful after an empty result. Numbers go through one strict
 * decimal parser, and each caller adds its own lower bound where zero is not allowed.
 */
#include "gateway_options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace gateway {

const char *const USAGE =
    "usage: qelva gateway [options] NET...\n"
    "\n"
    "Serves the local nets NET... (0 to 255) to socketcand clients as buses qelvaN,\n"
    "in the protocol's raw mode. Each client gets its own handle on the net it opens.\n"
    "\n"
    "options:\n"
    "  --listen ADDR:PORT  loopback address to listen on (default 127.0.0.1:29536;\n"
    "                      [::1]:PORT for IPv6; port 0 picks a free one). The protocol\n"
    "                      has no login: only this machine is served (from elsewhere,\n"
    "                      through an SSH tunnel)\n"
    "  --group NAME        members of group NAME may connect too (by default only\n"
    "                      the gateway's own user)\n"
    "  --beacon            announce the buses by UDP every 2 seconds (to 127.0.0.1 when\n"
    "                      listening on a loopback address, else as a broadcast)\n"
    "  --beacon-port N     UDP port of the announcements (default 42000)\n"
    "  --max-clients N     clients served at once (default 16, at most 256)\n"
    "  --greeting-timeout MS  time a client has to open a bus (default 10000; 0: no limit)\n"
    "  --idle-timeout MS   ends a session when the client sent nothing for MS\n"
    "                      milliseconds (default 0: never; a client that only\n"
    "                      receives is silent)\n"
    "  --help              show this help\n";

namespace {

// Digits only: strtoul alone would also take "-1", "+5" or " 5". Ten characters at most keeps the
// conversion harmless, since where unsigned long has 32 bits 9999999999 becomes 4294967295, still
// above the limits passed here. A null text is refused too, which lets callers pass a missing
// argument straight in. `value` may be written even when the range check then fails.
bool parseUnsigned(const char *text, unsigned long largest, unsigned long &value) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 10)
        return false;
    for (const char *c = text; *c != '\0'; ++c)
        if (*c < '0' || *c > '9')
            return false;
    value = std::strtoul(text, nullptr, 10);
    return value <= largest;
}

std::string parseListen(const char *text, Options &options) {
    std::string value = text;
    // The last colon, because an IPv6 address has its own: "[::1]:29536" splits into "[::1]" and
    // "29536", and the brackets then come off to leave "::1".
    size_t colon = value.rfind(':');
    if (colon == std::string::npos)
        return "expected ADDR:PORT";
    std::string host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    if (!parseUnsigned(value.c_str() + colon + 1, 65535, port))
        return "bad port in '" + value + "'";
    if (host.empty())
        return "no address in '" + value + "' (use 0.0.0.0 for every interface)";
    // Stored only once address and port have both passed, so a refused value leaves the earlier
    // setting whole.
    options.listenHost = host;
    options.listenPort = static_cast<uint16_t>(port);
    return "";
}

} // namespace

std::string parseOptions(int argc, char **argv, Options &options) {
    // Starts at index 0: the caller passes the arguments without program or verb name, which would
    // be taken for a net.
    for (int index = 0; index < argc; ++index) {
        const char *argument = argv[index];
        // Moves `index` on, so the loop does not see the value again as an argument; null when the
        // command line ends here.
        auto value = [&]() -> const char * { return index + 1 < argc ? argv[++index] : nullptr; };
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            options.help = true;
        } else if (std::strcmp(argument, "--listen") == 0) {
            const char *text = value();
            if (text == nullptr)
                return "--listen needs ADDR:PORT";
            std::string why = parseListen(text, options);
            if (!why.empty())
                return why;
        } else if (std::strcmp(argument, "--group") == 0) {
            const char *name = value();
            if (name == nullptr || *name == '\0' || std::strlen(name) > 64)
                return "--group needs a group name";
            options.group = name;
        } else if (std::strcmp(argument, "--beacon") == 0) {
            options.beacon = true;
        } else if (std::strcmp(argument, "--beacon-port") == 0) {
            unsigned long port = 0;
            if (!parseUnsigned(value(), 65535, port) || port == 0)
                return "--beacon-port needs a port from 1 to 65535";
            options.beaconPort = static_cast<uint16_t>(port);
        } else if (std::strcmp(argument, "--max-clients") == 0) {
            unsigned long count = 0;
            if (!parseUnsigned(value(), MAX_CLIENTS_LIMIT, count) || count == 0)
                return "--max-clients needs a number from 1 to 256";
            options.maxClients = static_cast<unsigned>(count);
        } else if (std::strcmp(argument, "--greeting-timeout") == 0 ||
                   std::strcmp(argument, "--idle-timeout") == 0) {
            // The two names first differ at the character after the dashes, 'g' or 'i'. Unlike the
            // port and client counts, 0 is accepted here and means no limit.
            bool greeting = argument[2] == 'g';
            unsigned long ms = 0;
            if (!parseUnsigned(value(), MAX_TIMEOUT_MS, ms))
                return std::string(argument) + " needs milliseconds from 0 to 86400000";
            (greeting ? options.greetingTimeoutMs : options.idleTimeoutMs) =
                static_cast<uint32_t>(ms);
        } else if (argument[0] == '-') {
            return std::string("unknown option '") + argument + "'";
        } else {
            unsigned long net = 0;
            // An empty argument lands here as well and is refused by the parser.
            if (!parseUnsigned(argument, 255, net))
                return std::string("bad net '") + argument + "' (0 to 255)";
            // A net given twice is kept once, at its first place: "3 1 3" gives 3, 1.
            if (std::find(options.nets.begin(), options.nets.end(), net) == options.nets.end())
                options.nets.push_back(static_cast<uint32_t>(net));
        }
    }
    // Help needs no net, but a bad argument beside it is still reported.
    if (!options.help && options.nets.empty())
        return "no net given";
    return "";
}

} // namespace gateway
