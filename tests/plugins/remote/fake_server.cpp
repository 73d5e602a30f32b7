#include "fake_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace qelva::test {

uint16_t FakeServer::start(uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
        ::close(listener_);
        listener_ = -1;
        return 0;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    running_ = true;
    acceptor_ = std::thread(&FakeServer::acceptLoop, this);
    return port_;
}

void FakeServer::stop() {
    if (!running_.exchange(false))
        return;
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
    dropClients();
}

void FakeServer::dropClients() {
    std::vector<std::unique_ptr<Client>> gone;
    {
        std::lock_guard<std::mutex> hold(lock_);
        gone.swap(clients_);
        for (auto &client : gone)
            ::shutdown(client->fd, SHUT_RDWR);
    }
    for (auto &client : gone) {
        client->thread.join();
        ::close(client->fd);
    }
}

void FakeServer::acceptLoop() {
    while (running_) {
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto client = std::make_unique<Client>();
        client->fd = fd;
        Client *raw = client.get();
        std::lock_guard<std::mutex> hold(lock_);
        clients_.push_back(std::move(client));
        raw->thread = std::thread(&FakeServer::serve, this, raw);
    }
}

void FakeServer::sendText(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t sent = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        done += static_cast<size_t>(sent);
    }
}

void FakeServer::serve(Client *client) {
    if (mode_ != ServerMode::Silent)
        sendText(client->fd, "< hi >");
    std::string pending;
    char chunk[4096];
    size_t piece = mode_ == ServerMode::Slow ? 512 : sizeof chunk;
    while (true) {
        ssize_t got = ::recv(client->fd, chunk, piece, 0);
        if (got <= 0)
            return;
        if (mode_ == ServerMode::Slow)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        pending.append(chunk, static_cast<size_t>(got));
        // Every "< ... >" in the buffer is one command.
        while (true) {
            size_t open = pending.find('<');
            size_t close = pending.find('>', open == std::string::npos ? 0 : open);
            if (open == std::string::npos || close == std::string::npos)
                break;
            std::string line = pending.substr(open, close - open + 1);
            pending.erase(0, close + 1);
            answer(client, line);
        }
    }
}

void FakeServer::answer(Client *client, const std::string &line) {
    std::istringstream fields(line.substr(1, line.size() - 2));
    std::string word;
    fields >> word;
    {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(line);
    }
    changed_.notify_all();
    if (word == "open") {
        if (mode_ == ServerMode::Mute || mode_ == ServerMode::Silent)
            return;
        if (mode_ == ServerMode::RefuseBus) {
            sendText(client->fd, "< error no such bus >");
            ::shutdown(client->fd, SHUT_RDWR);
            return;
        }
        sendText(client->fd, "< ok >");
    } else if (word == "rawmode") {
        sendText(client->fd, "< ok >");
        std::lock_guard<std::mutex> hold(lock_);
        client->raw = true;
        changed_.notify_all();
    } else if (word == "echo") {
        if (mode_ != ServerMode::NoEcho)
            sendText(client->fd, "< echo >");
    } else if (word == "extensions" && !granted_.empty()) {
        sendText(client->fd, "< extensions " + granted_ + " >");
    } else if (word != "send" && word != "sendrtr" && word != "fdsend") {
        sendText(client->fd, "< error unknown command >");
    }
}

void FakeServer::push(const std::string &text) {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto &client : clients_)
        if (client->raw)
            sendText(client->fd, text);
}

bool FakeServer::waitForRawClients(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> held(lock_);
    return changed_.wait_for(held, std::chrono::milliseconds(timeoutMs), [&] {
        size_t raw = 0;
        for (auto &client : clients_)
            raw += client->raw ? 1 : 0;
        return raw >= count;
    });
}

bool FakeServer::waitForLines(const std::string &prefix, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> held(lock_);
    return changed_.wait_for(held, std::chrono::milliseconds(timeoutMs), [&] {
        size_t found = 0;
        for (const std::string &line : lines_)
            found += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return found >= count;
    });
}

std::vector<std::string> FakeServer::lines(const std::string &prefix) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> found;
    for (const std::string &line : lines_)
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

} // namespace qelva::test
