// What the virtual bus tests share: opening handles on the plug-in through
// the library, as an application does, and starting helper processes.
#pragma once

#include "counted_frame.h"
#include "qelva.h"
#include "qelva_virtual.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelva::test {

constexpr uint32_t FOREVER = 0xFFFFFFFFu;

// Every net a test uses is its own bus; the namespace of the whole test
// program is its own too (set before the first open), so that programs
// running side by side never share one, and so is its runtime directory,
// where the segments live.
const std::string &testNamespace();
const std::string &testDirectory();
std::string segmentPath(uint32_t net);
void removeSegment(uint32_t net);

QelvaHandle openHandle(uint32_t net, uint32_t mode = 0, uint32_t rxQueueSize = 256,
                       uint32_t rxTimeout = 1000, uint32_t txQueueSize = 64,
                       uint32_t txTimeout = 1000);
void admitAll(QelvaHandle handle);

// A helper process (the peer program) with a pipe from its standard output.
class Peer {
  public:
    // wrapper: a program and its arguments that run the peer (e.g. in
    // other namespaces), before the peer's own.
    explicit Peer(const std::vector<std::string> &arguments,
                  const std::vector<std::string> &wrapper = {});
    ~Peer();
    std::string readLine(int timeoutMs = 5000); // "" on end or timeout
    int wait();                                 // exit status, -signal when killed
    void kill();
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

class VirtualBus : public ::testing::Test {
  protected:
    std::vector<QelvaHandle> opened;
    std::vector<uint32_t> nets;

    QelvaHandle open(uint32_t net, uint32_t mode = 0, uint32_t rxQueueSize = 256,
                     uint32_t rxTimeout = 1000, uint32_t txQueueSize = 64,
                     uint32_t txTimeout = 1000);
    QelvaHandle openReceiver(uint32_t net, uint32_t mode = 0, uint32_t rxQueueSize = 256,
                             uint32_t rxTimeout = 1000);
    void TearDown() override;
};

} // namespace qelva::test
