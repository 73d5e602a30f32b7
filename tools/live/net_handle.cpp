/*
 * Opens one net in stages, the handle first and the receive filters after, and words the message
 * for a failure. openNetStep does the work and returns a result code with the name of the step;
 * openNet adds the report, while openNetQuietly drops it. The opened handle belongs to a
 * NetHandle, which closes it on destruction or before it is opened again.
 */
#include "net_handle.h"

#include "configuration_place.h"
#include "net_selector.h"

namespace qelva::tool {

void NetHandle::close() {
    // Clearing the handle makes close repeatable: the destructor may follow an explicit close or a
    // move without a second canClose.
    if (handle_ != nullptr)
        canClose(handle_);
    handle_ = nullptr;
}

std::string resultText(QelvaResult result) {
    char name[128];
    char description[128];
    canFormatError(result, QELVA_TEXT_NAME, name, sizeof name);
    canFormatError(result, QELVA_TEXT_DESCRIPTION, description, sizeof description);
    return std::string(name) + " (" + description + ")";
}

void reportFailure(const Tool &tool, uint32_t net, const char *what, QelvaResult result) {
    std::string name = interfaceName(net);
    std::fprintf(tool.err, "qelva %s: %s: %s: %s\n", tool.command, name.c_str(), what,
                 resultText(result).c_str());
    // A controller left in bus-off stays there until it is taken out.
    if (result == QELVA_CONTR_OFF_BUS)
        std::fprintf(tool.err,
                     "qelva %s: %s is bus-off; on a virtual net 'qelva inject %s state ok' "
                     "takes it back onto the bus\n",
                     tool.command, name.c_str(), name.c_str());
}

namespace {

QelvaResult admit(QelvaHandle handle, uint32_t first, uint32_t count) {
    // The call takes the count by address, so the by-value parameter serves as a modifiable copy.
    return canIdRegionAdd(handle, first, &count);
}

} // namespace

QelvaResult openNetStep(uint32_t net, const OpenSettings &settings, NetHandle &handle,
                        const char *&what) {
    // Closes first, so a reused NetHandle holds no handle if canOpen then fails.
    handle.close();
    QelvaHandle opened = nullptr;
    // A backend refuses a queue larger than it has: halve the request down to
    // the smallest queue worth asking for, then take the backend's default.
    constexpr uint32_t SMALLEST_QUEUE = 256;
    uint32_t rxQueueSize = settings.rxQueueSize;
    QelvaResult result = canOpen(net, settings.mode, settings.txQueueSize, rxQueueSize,
                                 settings.txTimeout, settings.rxTimeout, &opened);
    // Only an invalid parameter leads to a smaller queue; any other result ends the search. A
    // request of 2048 goes on to 1024, 512 and 256, and one of 1000 to 500 and 250, since the
    // limit is tested before halving.
    while (result == QELVA_INVALID_PARAMETER && rxQueueSize > SMALLEST_QUEUE) {
        rxQueueSize /= 2;
        result = canOpen(net, settings.mode, settings.txQueueSize, rxQueueSize, settings.txTimeout,
                         settings.rxTimeout, &opened);
    }
    // With both sizes already 0 this would repeat the first call exactly, so it is skipped. The
    // transmit size drops to 0 as well, since it may be the parameter that was refused.
    if (result == QELVA_INVALID_PARAMETER && (settings.rxQueueSize || settings.txQueueSize))
        result = canOpen(net, settings.mode, 0, 0, settings.txTimeout, settings.rxTimeout, &opened);
    what = "cannot open";
    if (result != QELVA_SUCCESS)
        return result;
    // Ownership passes before the filters are set: if one is refused, the handle stays open in the
    // NetHandle until that is closed.
    handle.handle_ = opened;
    handle.net_ = net;
    // Identifiers start at 0, so the count is the highest one plus 1: 7FF + 1 gives 2048.
    const uint32_t STANDARD_COUNT = STANDARD_ID_MASK + 1;
    const uint32_t EXTENDED_COUNT = EXTENDED_ID_MASK + 1;
    const uint32_t EVENT_COUNT = EVENT_ID_LAST - EVENT_ID_FIRST + 1;
    // Set before the step is tried, so an early return leaves the matching text in what.
    what = "cannot open the receive filter";
    if (settings.admitFrames) {
        if ((result = admit(opened, 0, STANDARD_COUNT)) != 0 ||
            (result = admit(opened, EXTENDED_ID_FLAG, EXTENDED_COUNT)) != 0)
            return result;
    }
    what = "cannot admit events";
    if (settings.admitEvents && (result = admit(opened, EVENT_ID_FIRST, EVENT_COUNT)) != 0)
        return result;
    return QELVA_SUCCESS;
}

bool openNetQuietly(uint32_t net, const OpenSettings &settings, NetHandle &handle) {
    const char *what = nullptr;
    return openNetStep(net, settings, handle, what) == QELVA_SUCCESS;
}

// A net no device and no plug-in serves: where its configuration was looked
// for, and how to see the library's search.
void reportOpenFailure(const Tool &tool, uint32_t net, const char *what, QelvaResult result) {
    reportFailure(tool, net, what, result);
    if (result == QELVA_NET_NOT_FOUND) {
        std::string problem;
        std::string place = configurationPlace(problem);
        std::fprintf(tool.err,
                     "qelva %s: no device and no plug-in serves %s; plug-ins and their nets are "
                     "configured in %s\n",
                     tool.command, interfaceName(net).c_str(), place.c_str());
        if (!problem.empty())
            std::fprintf(tool.err, "qelva %s: %s\n", tool.command, problem.c_str());
        std::fprintf(tool.err,
                     "qelva %s: QELVA_TRACE=1 in the environment shows where the library "
                     "looked and why\n",
                     tool.command);
    } else if (result == QELVA_CONTR_OFF_BUS) {
        std::fprintf(tool.err,
                     "qelva %s: %s is bus-off; a virtual net leaves it with "
                     "'qelva inject %s state ok'\n",
                     tool.command, interfaceName(net).c_str(), interfaceName(net).c_str());
    }
}

bool openNet(const Tool &tool, uint32_t net, const OpenSettings &settings, NetHandle &handle) {
    const char *what = nullptr;
    QelvaResult result = openNetStep(net, settings, handle, what);
    if (result != QELVA_SUCCESS)
        reportOpenFailure(tool, net, what, result);
    return result == QELVA_SUCCESS;
}

} // namespace qelva::tool
