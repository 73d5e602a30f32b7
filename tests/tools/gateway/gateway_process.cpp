/*
 * Launches the gateway tool as a child process, learns its port from the first line it prints, and
 * later ends and reaps it. start() spawns the tool with its standard output on a pipe and reads
 * until a newline, the end of the output or the deadline; if it finds no port it calls stop()
 * itself. Both share pid_, which is positive while a child is still to be reaped and -1 otherwise,
 * so a running gateway needs a stop() before the next start() overwrites it.
 */
#include "gateway_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qelva::test {

namespace {

constexpr int START_TIMEOUT_MS = 10000;

std::vector<std::string> gatewayEnvironment() {
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "QELVA_REGISTRY=", 15) != 0 &&
            std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back(std::string("QELVA_REGISTRY=") + GATEWAY_REGISTRY_FILE);
    environment.push_back(std::string("LD_LIBRARY_PATH=") + GATEWAY_LIBRARY_PATH);
    return environment;
}

// The pointers lead into the strings themselves, so the vector passed in must stay alive and
// unchanged until the spawn; the null at the end marks the end of the list for posix_spawn.
std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> out;
    for (std::string &text : texts)
        out.push_back(&text[0]);
    out.push_back(nullptr);
    return out;
}

} // namespace

uint16_t GatewayProcess::start(const std::vector<std::string> &nets, uint16_t port,
                               const std::string &host) {
    int channel[2];
    if (pipe(channel) != 0)
        return 0;
    std::vector<std::string> arguments = {QELVA_TOOL_FILE, "gateway", "--listen",
                                          host + ":" + std::to_string(port)};
    arguments.insert(arguments.end(), nets.begin(), nets.end());
    std::vector<std::string> environment = gatewayEnvironment();
    std::vector<char *> argv = pointers(arguments);
    std::vector<char *> envp = pointers(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, channel[0]);
    int spawned = posix_spawn(&pid_, QELVA_TOOL_FILE, &actions, nullptr, argv.data(), envp.data());
    // The parent gives up its write end next: while it held one, the read below could not report
    // end of file when the child exits early.
    posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);
    if (spawned != 0) {
        pid_ = -1;
        ::close(channel[0]);
        return 0;
    }
    // The first line says where it listens: "...listening on 127.0.0.1:PORT, ...".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{channel[0], POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at the deadline again while the child
        // prints nothing.
        if (poll(&entry, 1, 100) <= 0)
            continue;
        char chunk[256];
        ssize_t got = ::read(channel[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        line.append(chunk, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    size_t at = line.find("127.0.0.1:");
    if (at == std::string::npos) {
        stop(true);
        return 0;
    }
    // The address and its colon take 10 characters, and atoi stops at the first character after
    // the digits.
    return static_cast<uint16_t>(std::atoi(line.c_str() + at + 10));
}

int GatewayProcess::stop(bool kill) {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, kill ? SIGKILL : SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped while pid_
    // is forgotten.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (kill || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace qelva::test
