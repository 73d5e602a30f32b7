// A small socketcand server for the tests, written from the protocol's
// description and independent of the project's own protocol code: it greets,
// answers "open" and "rawmode", echoes, records every line it receives, and
// pushes whatever lines a test gives it. Its behaviour can be spoiled on
// purpose to provoke each failure of a client. Listens on 127.0.0.1 only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelva::test {

enum class ServerMode {
    Normal,
    Silent,    // accepts, never greets
    Mute,      // greets, never answers "open"
    RefuseBus, // answers "open" with an error and closes
    NoEcho,    // never answers "echo"
    Slow,      // reads in small pieces with a pause after each
};

class FakeServer {
  public:
    explicit FakeServer(ServerMode mode = ServerMode::Normal) : mode_(mode) {}
    ~FakeServer() { stop(); }

    // Listens on 127.0.0.1:port (0: any free port); returns the port, 0 on failure.
    uint16_t start(uint16_t port = 0);
    // Closes the listener and every connection.
    void stop();
    uint16_t port() const { return port_; }

    // Sends the text to every client in raw mode.
    void push(const std::string &text);
    // Waits until `count` clients are in raw mode (at most timeoutMs).
    bool waitForRawClients(size_t count, int timeoutMs);
    // Waits until `count` lines starting with `prefix` have arrived.
    bool waitForLines(const std::string &prefix, size_t count, int timeoutMs);
    std::vector<std::string> lines(const std::string &prefix = "") const;
    // Closes every connection but keeps listening.
    void dropClients();
    // Answers "< extensions ... >" with these words (as the project's
    // gateway does); by default it answers it as socketcand answers every
    // command it does not know: "< error unknown command >".
    void grant(const std::string &words) { granted_ = words; }

  private:
    struct Client {
        int fd = -1;
        bool raw = false;
        std::thread thread;
    };
    ServerMode mode_;
    uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> running_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::string> lines_;
    std::string granted_;

    void acceptLoop();
    void serve(Client *client);
    void answer(Client *client, const std::string &line);
    static void sendText(int fd, const std::string &text);
};

} // namespace qelva::test
