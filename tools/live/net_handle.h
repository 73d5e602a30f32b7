// An open handle on one net, closed when it goes out of scope, and the text
// of a library result for messages.
#pragma once

#include "arguments.h"
#include "qelva.h"

#include <string>

namespace qelva::tool {

struct OpenSettings {
    uint32_t mode = 0;
    uint32_t txQueueSize = 0; // 0: the backend's default
    uint32_t rxQueueSize = 0;
    uint32_t txTimeout = 1000;
    uint32_t rxTimeout = 100;
    bool admitFrames = false; // every 11-bit and 29-bit identifier
    bool admitEvents = false; // every event identifier
};

class NetHandle {
  public:
    NetHandle() = default;
    NetHandle(const NetHandle &) = delete;
    NetHandle &operator=(const NetHandle &) = delete;
    NetHandle(NetHandle &&other) noexcept : handle_(other.handle_), net_(other.net_) {
        other.handle_ = nullptr;
    }
    ~NetHandle() { close(); }
    void close();
    QelvaHandle get() const { return handle_; }
    uint32_t net() const { return net_; }

  private:
    friend bool openNet(const Tool &, uint32_t, const OpenSettings &, NetHandle &);
    friend QelvaResult openNetStep(uint32_t, const OpenSettings &, NetHandle &, const char *&);
    QelvaHandle handle_ = nullptr;
    uint32_t net_ = 0;
};

// Opens the net; on failure prints "qelva CMD: cannot open qelvaN: NAME
// (description)" and returns false.
bool openNet(const Tool &tool, uint32_t net, const OpenSettings &settings, NetHandle &handle);

// Opens the net as openNet does, silently; false when it does not open.
bool openNetQuietly(uint32_t net, const OpenSettings &settings, NetHandle &handle);
// The open and its filters; on failure `what` names the step that failed.
QelvaResult openNetStep(uint32_t net, const OpenSettings &settings, NetHandle &handle,
                        const char *&what);

// "QELVA_RX_TIMEOUT (Receive operation timed out)"
std::string resultText(QelvaResult result);

// reportFailure, and for a net not found where its configuration was looked
// for; for a bus-off net how to clear it.
void reportOpenFailure(const Tool &tool, uint32_t net, const char *what, QelvaResult result);

// Prints "qelva CMD: qelvaN: WHAT: NAME (description)".
void reportFailure(const Tool &tool, uint32_t net, const char *what, QelvaResult result);

} // namespace qelva::tool
