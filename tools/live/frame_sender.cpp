/*
 * Sends a mixed list of frames in order, choosing the call that fits each kind. send() groups
 * neighbouring classic frames into one batch, sends frames of extended length singly and turns
 * error frames into events. It stops at the first failure, with sent telling how many frames went
 * out before it.
 */
#include "frame_sender.h"

#include "error_frame.h"

#include <cstring>

namespace qelva::tool {

QelvaResult FrameSender::sendClassic(const qelva::kit::Frame *frames, size_t count, size_t &sent) {
    classic_.resize(count);
    for (size_t index = 0; index < count; ++index)
        qelva::kit::storeFrame(frames[index], classic_[index]);
    size_t done = 0;
    // Repeats until all frames are taken: of 10 offered the backend may take 6, and the next round
    // offers the other 4.
    while (done < count) {
        int32_t offered = int32_t(count - done);
        int32_t taken = offered;
        QelvaResult result = canSend(handle_, classic_.data() + done, &taken);
        if (result != QELVA_SUCCESS) {
            // Earlier rounds went out, so they are counted even though this one failed.
            sent += done;
            return result;
        }
        // A backend may say it took fewer; one that leaves the count alone took all.
        done += size_t(taken > 0 && taken <= offered ? taken : offered);
    }
    sent += done;
    return QELVA_SUCCESS;
}

QelvaResult FrameSender::sendExtended(const qelva::kit::Frame &frame) {
    FrameRecordX record;
    qelva::kit::storeFrame(frame, record);
    int32_t count = 1;
    return canSendX(handle_, &record, &count);
}

// An error frame goes out as the controller events it stands for (none for
// classes no event means).
QelvaResult FrameSender::sendErrorFrame(const qelva::kit::Frame &frame) {
    ErrorFrame error;
    error.canId = frame.id;
    std::memcpy(error.data, frame.data, CAN_ERROR_LENGTH);
    FrameRecord events[MAX_EVENTS_OF_ERROR_FRAME];
    size_t count = eventsOfErrorFrame(error, events);
    // A nonzero result ends the loop, and the frame is then not counted, even if some of its
    // events were sent. With no events it counts as sent.
    for (size_t index = 0; index < count; ++index)
        if (QelvaResult result = canSendEvent(handle_, &events[index]))
            return result;
    return QELVA_SUCCESS;
}

QelvaResult FrameSender::send(const qelva::kit::Frame *frames, size_t count, size_t &sent) {
    sent = 0;
    size_t index = 0;
    while (index < count) {
        if (isErrorFrame(frames[index])) {
            if (QelvaResult result = sendErrorFrame(frames[index]))
                return result;
            ++sent;
            ++index;
            continue;
        }
        // The run ends at the first extended or error frame: classic, classic, extended, classic
        // is sent as a batch of 2, a single and a batch of 1.
        size_t run = index;
        while (run < count && !qelva::kit::isExtendedLength(frames[run]) &&
               !isErrorFrame(frames[run]))
            ++run;
        if (run > index) {
            if (QelvaResult result = sendClassic(frames + index, run - index, sent))
                return result;
            index = run;
            continue;
        }
        // Reached only with an empty run, and as error frames were handled above, this frame has
        // an extended length.
        if (QelvaResult result = sendExtended(frames[index]))
            return result;
        ++sent;
        ++index;
    }
    return QELVA_SUCCESS;
}

} // namespace qelva::tool
