// The gateway's main loop: listen, accept clients up to the limit, announce
// the buses when asked, stop on request.
#include "gateway.h"

#include "beacon.h"
#include "client_session.h"
#include "formatter.h"
#include "gateway_options.h"
#include "peer_user.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace qelva::gateway {

namespace {

constexpr uint32_t ACCEPT_SLICE_MS = 200;
constexpr uint32_t BEACON_INTERVAL_MS = 2000;
constexpr uint32_t REFUSAL_TIMEOUT_MS = 500;
constexpr uint32_t REFUSAL_DRAIN_MS = 100;
constexpr int LISTEN_BACKLOG = 16;
constexpr uint32_t SLOT_GRACE_MS = 50;

// Set from the console's stop request; every session and the beacon watch it.
std::atomic<bool> stopRequested{false};
// The console's error stream once a gateway runs; until then the process's.
FILE *errors = nullptr;

void fail(const char *text) {
    std::fprintf(errors != nullptr ? errors : stderr, "qelva gateway: %s\n", text);
}

void refuse(qelva::socketcand::net::Socket &client,
            const char *text = "< error too many clients >") {
    qelva::socketcand::net::sendAll(client, text, std::strlen(text), REFUSAL_TIMEOUT_MS);
    // A moment for the client to read it (the accept loop waits meanwhile).
    qelva::socketcand::net::closeGracefully(client, REFUSAL_DRAIN_MS);
}

// Only this machine's users may connect: the gateway's own user, and the
// members of the group the operator named. (The protocol has no login; the
// nets' own access rules see the gateway's user, not the client's.)
bool admitted(const qelva::socketcand::net::Socket &client, const Options &options) {
    qelva::socketcand::net::Address peer;
    if (!qelva::socketcand::net::peerAddress(client, peer) ||
        !qelva::socketcand::net::isLoopback(peer))
        return false;
    uint32_t user = 0;
    switch (peerUserOf(client.native(), user)) {
    case PeerUser::NotChecked:
        return true;
    case PeerUser::Unknown:
        fail("cannot tell the user of a connection: refused");
        return false;
    case PeerUser::Found:
        break;
    }
    if (user == ownUser())
        return true;
    bool found = false;
    return !options.group.empty() && userInGroup(user, options.group, found);
}

// Announces the buses every BEACON_INTERVAL_MS until the gateway stops.
void announce(const Options &options, const qelva::socketcand::net::Address &listening,
              uint16_t port) {
    bool local = qelva::socketcand::net::isLoopback(listening);
    qelva::socketcand::net::Socket socket;
    qelva::socketcand::net::Address to;
    if (qelva::socketcand::net::openDatagramSocket(!local, socket) !=
            qelva::socketcand::net::Outcome::Done ||
        qelva::socketcand::net::resolve(local ? "127.0.0.1" : "255.255.255.255", options.beaconPort,
                                        false, to) != qelva::socketcand::net::Outcome::Done) {
        fail("cannot send the beacon");
        return;
    }
    std::string text =
        beaconText(qelva::socketcand::net::localHostName(),
                   qelva::socketcand::net::addressText(listening), port, options.nets);
    while (!stopRequested) {
        qelva::socketcand::net::sendDatagram(socket, to, text.data(), text.size());
        for (uint32_t waited = 0; waited < BEACON_INTERVAL_MS && !stopRequested; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

using Clients = std::vector<std::unique_ptr<ClientSession>>;

void reapFinished(Clients &clients) {
    for (auto at = clients.begin(); at != clients.end();)
        at = (*at)->finished() ? clients.erase(at) : at + 1;
}

size_t present(const Clients &clients) {
    size_t count = 0;
    for (const auto &client : clients)
        count += client->left() ? 0 : 1;
    return count;
}

// A slot is taken by a client that is still connected. At the limit, a
// client that has just closed may not have been noticed yet: a moment's
// grace before the newcomer is turned away.
bool awaitFreeSlot(Clients &clients, unsigned maxClients) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SLOT_GRACE_MS);
    while (present(clients) >= maxClients) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int serveNets(const Options &options, const Console &console) {
    if (!qelva::socketcand::net::startNetworking()) {
        fail("networking is not available");
        return 1;
    }
    qelva::socketcand::net::Address address;
    if (qelva::socketcand::net::resolve(options.listenHost.c_str(), options.listenPort, true,
                                        address) != qelva::socketcand::net::Outcome::Done) {
        fail(("cannot resolve listen address " + options.listenHost).c_str());
        return 1;
    }
    if (!qelva::socketcand::net::isLoopback(address)) {
        fail(("will not listen on " + options.listenHost +
              ": the protocol has no login, so the gateway serves this machine's loopback "
              "address only (reach it from elsewhere through an SSH tunnel)")
                 .c_str());
        return 1;
    }
    bool groupFound = true;
    if (!options.group.empty()) {
        userInGroup(ownUser(), options.group, groupFound);
        if (!groupFound) {
            fail(("no group " + options.group).c_str());
            return 1;
        }
    }
    qelva::socketcand::net::Socket listener;
    if (qelva::socketcand::net::listenTcp(address, LISTEN_BACKLOG, listener) !=
        qelva::socketcand::net::Outcome::Done) {
        fail(("cannot listen on " + options.listenHost + ":" + std::to_string(options.listenPort))
                 .c_str());
        return 1;
    }
    uint16_t port = qelva::socketcand::net::localPort(listener);
    std::string buses;
    for (uint32_t net : options.nets)
        buses += " qelva" + std::to_string(net);
    std::fprintf(console.out, "qelva gateway: listening on %s:%u, buses%s\n",
                 qelva::socketcand::net::addressText(address).c_str(), static_cast<unsigned>(port),
                 buses.c_str());
    std::fflush(console.out);
    std::thread beacon;
    if (options.beacon)
        beacon = std::thread(announce, std::cref(options), std::cref(address), port);

    ServedNets served{options.nets};
    SessionSettings settings{options.greetingTimeoutMs, options.idleTimeoutMs, console.err};
    std::vector<std::unique_ptr<ClientSession>> clients;
    while (!(stopRequested = console.stopRequested())) {
        qelva::socketcand::net::Socket client;
        qelva::socketcand::net::Outcome outcome =
            qelva::socketcand::net::acceptConnection(listener, ACCEPT_SLICE_MS, client);
        reapFinished(clients);
        if (outcome != qelva::socketcand::net::Outcome::Done)
            continue;
        if (!admitted(client, options)) {
            refuse(client, "< error access denied >");
            continue;
        }
        if (!awaitFreeSlot(clients, options.maxClients)) {
            refuse(client);
            continue;
        }
        try {
            clients.push_back(std::make_unique<ClientSession>(std::move(client), served, settings,
                                                              stopRequested));
            clients.back()->start();
        } catch (...) {
            if (!clients.empty() && !clients.back()->finished())
                clients.pop_back();
        }
    }
    clients.clear(); // each stops and waits for its threads
    if (beacon.joinable())
        beacon.join();
    return 0;
}

} // namespace

} // namespace qelva::gateway

namespace qelva::gateway {

int serve(const Options &options, const Console &console) {
    errors = console.err;
    stopRequested = false;
    return serveNets(options, console);
}

} // namespace qelva::gateway
