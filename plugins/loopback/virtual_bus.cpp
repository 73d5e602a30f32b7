#include "virtual_bus.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace loopback {

namespace {

constexpr uint32_t NET_COUNT = 256;

struct Net {
    std::mutex lock; // taken before any port's lock
    std::vector<Port *> members;
};

struct PortPool {
    std::mutex lock;
    std::deque<Port> ports; // a deque never moves what it holds
    std::vector<Port *> free;
};

Net nets[NET_COUNT];
PortPool pool;

Port &takeFreePort() {
    std::lock_guard<std::mutex> hold(pool.lock);
    if (!pool.free.empty()) {
        Port *port = pool.free.back();
        pool.free.pop_back();
        return *port;
    }
    return pool.ports.emplace_back();
}

void returnFreePort(Port &port) {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.free.push_back(&port);
}

} // namespace

Port &openPort(const HandleBlock *block, uint32_t net, uint32_t txQueueSize, uint32_t rxQueueSize,
               uint32_t rxTimeout) {
    Port &port = takeFreePort();
    try {
        std::lock_guard<std::mutex> holdNet(nets[net].lock);
        nets[net].members.reserve(nets[net].members.size() + 1);
        std::lock_guard<std::mutex> hold(port.lock);
        port.queue.reset(rxQueueSize);
        port.filter.clear();
        port.net = net;
        port.txQueueSize = txQueueSize;
        port.rxTimeout = rxTimeout;
        port.baudrate = NO_BAUDRATE;
        port.baudrateX = QelvaBaudrateX{};
        port.owner = block;
        nets[net].members.push_back(&port);
    } catch (...) {
        returnFreePort(port);
        throw;
    }
    return port;
}

bool closePort(Port &port, const HandleBlock *block) {
    uint32_t net = 0;
    {
        std::lock_guard<std::mutex> hold(port.lock);
        if (port.owner != block)
            return false;
        net = port.net;
    }
    std::lock_guard<std::mutex> holdNet(nets[net].lock);
    std::lock_guard<std::mutex> hold(port.lock);
    if (port.owner != block)
        return false; // closed by another thread meanwhile
    auto &members = nets[net].members;
    members.erase(std::remove(members.begin(), members.end(), &port), members.end());
    port.owner = nullptr;
    port.queue.release();
    port.filter.clear();
    port.changed.notify_all();
    returnFreePort(port);
    return true;
}

void deliver(uint32_t net, const Port &sender, const BusFrame &frame) {
    uint32_t key = filterKey(frame.id);
    std::lock_guard<std::mutex> holdNet(nets[net].lock);
    for (Port *member : nets[net].members) {
        if (member == &sender)
            continue;
        std::lock_guard<std::mutex> hold(member->lock);
        if (!member->filter.admits(key))
            continue;
        member->queue.push(frame);
        member->changed.notify_all(); // a drop wakes the reader too: it reports the loss
    }
}

} // namespace loopback
