// qelva gateway [options] NET...: the verb, with the tool's option table,
// output streams and interrupt; the server itself is gateway.cpp.
#include "arguments.h"
#include "gateway.h"
#include "gateway_options.h"
#include "interrupt.h"
#include "net_selector.h"

#include <algorithm>
#include <iterator>

namespace qelva::tool {

namespace {

using qelva::gateway::Options;

// Returns null on success, else the reason for refusal, like the other option parsers here.
// Splitting at the last colon keeps IPv6 addresses whole: "[::1]:29536" gives host "::1" and port
// 29536.
const char *parseListen(const char *text, Options &options) {
    std::string value = text;
    size_t colon = value.rfind(':');
    if (colon == std::string::npos)
        return "expected ADDR:PORT";
    std::string host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    uint64_t port = 0;
    if (colon + 1 >= value.size() || parseNumber(value.c_str() + colon + 1, 65535, port) != nullptr)
        return "bad port";
    // Reached by ":29536" and by "[]:29536", whose brackets are already gone.
    if (host.empty())
        return "no address";
    // Stored only after every check has passed, so a refused value leaves both options as they
    // were.
    options.listenHost = host;
    options.listenPort = static_cast<uint16_t>(port);
    return nullptr;
}

// parseNumber is given the upper bound and the lower one is checked here; out changes only on
// success. The cast does not check its range, so largest must fit in Value.
template <typename Value>
const char *parseBounded(const char *text, uint64_t smallest, uint64_t largest, Value &out) {
    uint64_t value = 0;
    if (const char *why = parseNumber(text, largest, value))
        return why;
    if (value < smallest)
        return "out of range";
    out = static_cast<Value>(value);
    return nullptr;
}

// Each entry pairs an option with the function that stores its value. A flag such as --beacon has
// null for the argument's name and ignores the value passed.
const OptionEntry<Options> GATEWAY_OPTIONS[] = {
    {"--listen", "ADDR:PORT", "loopback address (default 127.0.0.1:29536; [::1]:PORT; port 0: any)",
     [](Options &o, const char *v) { return parseListen(v, o); }, 'l'},
    {"--group", "NAME", "members of group NAME may connect too (else only this user)",
     [](Options &o, const char *v) -> const char * {
         // An empty name is refused because an empty group in the options means that no group was
         // given.
         if (*v == '\0' || std::strlen(v) > 64)
             return "not a group name";
         o.group = v;
         return nullptr;
     }},
    {"--max-clients", "N", "clients served at once (default 16, at most 256)",
     [](Options &o, const char *v) {
         // The minimum is 1 because with 0 the accept loop would find the limit reached at once
         // and turn every client away.
         return parseBounded(v, 1, qelva::gateway::MAX_CLIENTS_LIMIT, o.maxClients);
     }},
    {"--greeting-timeout", "MS", "time a client has to open a bus (default 10000; 0: none)",
     [](Options &o, const char *v) {
         // 0 is let through, since a session applies the limit only when it is above 0.
         return parseBounded(v, 0, qelva::gateway::MAX_TIMEOUT_MS, o.greetingTimeoutMs);
     }},
    {"--idle-timeout", "MS", "end a session whose client said nothing for MS (default 0: never)",
     [](Options &o, const char *v) {
         return parseBounded(v, 0, qelva::gateway::MAX_TIMEOUT_MS, o.idleTimeoutMs);
     }},
    {"--beacon", nullptr, "announce the buses by UDP every 2 seconds (to 127.0.0.1)",
     [](Options &o, const char *) -> const char * { return o.beacon = true, nullptr; }},
    {"--beacon-port", "N", "UDP port of the announcements (default 42000)",
     [](Options &o, const char *v) { return parseBounded(v, 1, 65535, o.beaconPort); }},
};

const CommandTable<Options> GATEWAY_COMMAND = {
    "[options] NET...",
    "Serves the local nets NET... (qelvaN or N) to socketcand clients as buses\n"
    "qelvaN: the broadcast manager mode after open, raw mode, control mode and\n"
    "bus configuration, answered as socketcand answers. Each client gets its own\n"
    "handle on the net it opens. The protocol has no login: only this machine's\n"
    "loopback address is served (from elsewhere, use an SSH tunnel), and on Linux\n"
    "only this user and the members of --group. Runs until interrupted; then\n"
    "every client gets what its net had delivered.",
    "net",
    GATEWAY_OPTIONS,
    std::size(GATEWAY_OPTIONS),
    [](Options &o, const char *argument) -> const char * {
        uint32_t net = 0;
        if (const char *why = parseNetName(argument, net))
            return why;
        // A net given twice is kept once, at its first place, so "qelva1 qelva0 qelva1" serves
        // nets 1 and 0 and each bus is announced once.
        if (std::find(o.nets.begin(), o.nets.end(), net) == o.nets.end())
            o.nets.push_back(net);
        return nullptr;
    },
    "  qelva gateway qelva0 qelva1\n"
    "  qelva gateway --listen 127.0.0.1:0 --group can 16",
};

} // namespace

// A status of 0 or more from the table's parser is final and returned as it is, so the check for a
// missing net runs only when parsing wants to go on.
int parseGatewayArguments(const Tool &tool, int argc, char **argv, Options &options) {
    int status = parseArguments(tool, GATEWAY_COMMAND, argc, argv, options);
    if (status >= 0)
        return status;
    if (options.nets.empty())
        return usageError(tool, "no net given");
    return -1;
}

int runGatewayCommand(const Tool &tool, int argc, char **argv) {
    Options options;
    int status = parseGatewayArguments(tool, argc, argv, options);
    if (status >= 0)
        return status;
    // Installed only once the arguments are accepted, and before serve(), whose accept loop polls
    // stopRequested on each pass.
    installInterruptHandler();
    return qelva::gateway::serve(options,
                                 qelva::gateway::Console{tool.out, tool.err, stopRequested});
}

} // namespace qelva::tool
