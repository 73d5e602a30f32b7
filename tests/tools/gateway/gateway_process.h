// `qelva gateway` run as a separate process for the tests, on 127.0.0.1,
// serving loopback nets: started, killed, started again on the same port.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qelva::test {

class GatewayProcess {
  public:
    ~GatewayProcess() { stop(); }
    // Starts the gateway on host:port (0: a free one) for the nets;
    // returns the port it listens on, 0 on failure (within a few seconds).
    uint16_t start(const std::vector<std::string> &arguments, uint16_t port = 0,
                   const std::string &host = "127.0.0.1");
    // Ends it: a polite request (SIGTERM) or a kill (SIGKILL). Returns its
    // exit status for a polite stop, -1 otherwise.
    int stop(bool kill = false);
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

} // namespace qelva::test
