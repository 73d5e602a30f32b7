// Control mode: "< statistics MS >" asks for "< stat RXBYTES RXFRAMES
// TXBYTES TXFRAMES >" every MS milliseconds (0: none), as socketcand sends
// its interface's counters. Here they count what this session's handle
// received from the net and what the client sent onto it, in data bytes and
// frames, since the bus was opened.
#include "client_session.h"

#include "formatter.h"

#include <chrono>

namespace qelva::gateway {

namespace {

using qelva::socketcand::Command;
using Clock = std::chrono::steady_clock;

constexpr int32_t READ_BATCH = 64;

} // namespace

bool ClientSession::handleControl(const qelva::socketcand::Message &message) {
    if (message.command != Command::Statistics)
        return false;
    statisticsMs_ = message.value; // no answer, as socketcand's
    return true;
}

void ClientSession::controlLoop() {
    FrameRecordX records[READ_BATCH];
    Clock::time_point lastStat = Clock::now();
    while (forwarding_ && !ending_ && !stopAll_) {
        uint32_t interval = statisticsMs_;
        if (interval > 0 && Clock::now() - lastStat >= std::chrono::milliseconds(interval)) {
            lastStat = Clock::now();
            qelva::socketcand::Message stat;
            stat.command = Command::Stat;
            stat.stat[0] = static_cast<uint32_t>(rxBytes_);
            stat.stat[1] = static_cast<uint32_t>(rxFrames_);
            stat.stat[2] = static_cast<uint32_t>(txBytes_);
            stat.stat[3] = static_cast<uint32_t>(txFrames_);
            char text[qelva::socketcand::MESSAGE_BUFFER_SIZE];
            size_t length = qelva::socketcand::formatMessage(stat, text);
            if (!write(text, length))
                return;
        }
        // Short reads while statistics are asked for, so that they come in time.
        QelvaResult result = QELVA_SUCCESS;
        int32_t count = readFrames(records, READ_BATCH, interval == 0, result);
        if (count > 0)
            countReceived(records, count);
        else if (interval > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace qelva::gateway
