// A raw TCP client of the gateway on 127.0.0.1 that reads whole answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qelva::test {

// A raw TCP client that reads whole answers, for the gateway's own checks.
class LineClient {
  public:
    explicit LineClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connection is only recorded; a test that depends on it has to ask connected().
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~LineClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a connection the gateway has closed into an error instead of a
    // SIGPIPE that would end the test process.
    void send(const std::string &text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // The next "< ... >" message, or "" after timeoutMs; "EOF" when the gateway closed.
    std::string next(int timeoutMs = 2000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            size_t open = buffer_.find('<');
            // The search for the closing bracket starts at the opening one, so a stray bracket in
            // front cannot end the message.
            size_t close = buffer_.find('>', open == std::string::npos ? 0 : open);
            if (open != std::string::npos && close != std::string::npos) {
                std::string message = buffer_.substr(open, close - open + 1);
                // Drops the message and anything before it but keeps what follows: of "< ok ><
                // echo >" the first call returns "< ok >", and the next finds "< echo >" without
                // reading.
                buffer_.erase(0, close + 1);
                return message;
            }
            // Worked out again in each round, so an answer arriving in many pieces does not
            // stretch the whole wait.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd entry{fd_, POLLIN, 0};
            if (left <= 0 || poll(&entry, 1, left) <= 0)
                return "";
            char chunk[1024];
            ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as the end.
            if (got <= 0)
                return "EOF";
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

} // namespace qelva::test
