// Sends frames on one handle: classic frames as FrameRecord, FD frames as
// FrameRecordX, SocketCAN error frames as the events they stand for. A backend that takes fewer
// than it was given has its count honoured: the rest is offered again.
#pragma once

#include "can_frame.h"
#include "qelva.h"

#include <vector>

namespace qelva::tool {

class FrameSender {
  public:
    explicit FrameSender(QelvaHandle handle) : handle_(handle) {}
    // Sends the frames in order; returns 0 or the first refusal, with `sent`
    // the frames that went out.
    QelvaResult send(const qelva::kit::Frame *frames, size_t count, size_t &sent);

  private:
    QelvaResult sendClassic(const qelva::kit::Frame *frames, size_t count, size_t &sent);
    QelvaResult sendExtended(const qelva::kit::Frame &frame);
    QelvaResult sendErrorFrame(const qelva::kit::Frame &frame);

    QelvaHandle handle_;
    std::vector<FrameRecord> classic_;
};

} // namespace qelva::tool
