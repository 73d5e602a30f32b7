// A program that opens one net as an application would, under the registry
// file that QELVA_REGISTRY names, and says whether the plug-in serving it
// took its configuration from that file:
//   registry_probe loopback NET           a frame goes from one handle to another
//   registry_probe virtual NET SEGMENT    the net's segment is the one named
//   registry_probe remote NET             the handle connects to its server
// Exits 0 when it did, 1 when it did not, with the reason on standard error.
#include "qelva.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int fail(const char *what, QelvaResult result = QELVA_SUCCESS) {
    std::fprintf(stderr, "registry_probe: %s (result %u)\n", what, unsigned(result));
    return 1;
}

QelvaResult openAdmitting(uint32_t net, QelvaHandle &handle) {
    QelvaResult result = canOpen(net, 0, 16, 16, 0, 1000, &handle);
    if (result != QELVA_SUCCESS)
        return result;
    uint32_t count = 0x800;
    return canIdRegionAdd(handle, 0, &count);
}

int probeLoopback(uint32_t net) {
    QelvaHandle sender = nullptr, receiver = nullptr;
    if (QelvaResult result = openAdmitting(net, sender))
        return fail("cannot open the sender", result);
    if (QelvaResult result = openAdmitting(net, receiver))
        return fail("cannot open the receiver", result);
    FrameRecord frame{};
    frame.id = 0x123;
    frame.len = 1;
    frame.data[0] = 0x5A;
    int32_t count = 1;
    if (QelvaResult result = canSend(sender, &frame, &count))
        return fail("cannot send", result);
    FrameRecord got{};
    count = 1;
    QelvaResult result = canRead(receiver, &got, &count, nullptr);
    canClose(sender);
    canClose(receiver);
    if (result != QELVA_SUCCESS || count != 1 || got.id != 0x123 || got.data[0] != 0x5A)
        return fail("the frame did not arrive", result);
    return 0;
}

int probeVirtual(uint32_t net, const char *segment) {
    QelvaHandle handle = nullptr;
    if (QelvaResult result = canOpen(net, 0, 16, 16, 0, 0, &handle))
        return fail("cannot open", result);
    struct stat info {};
    bool found = stat(segment, &info) == 0;
    canClose(handle);
    unlink(segment); // the test's own name
    return found ? 0 : fail("the net's segment is not the one the file names");
}

int probeRemote(uint32_t net) {
    QelvaHandle handle = nullptr;
    if (QelvaResult result = canOpen(net, 0, 16, 16, 0, 0, &handle))
        return fail("cannot open", result);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool connected = false;
    while (!connected && std::chrono::steady_clock::now() < deadline) {
        StatusRecord status{};
        connected = canStatus(handle, &status) == QELVA_SUCCESS && status.replyBytes[0] == 1;
        if (!connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    canClose(handle);
    return connected ? 0 : fail("the handle did not connect");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return fail("usage: registry_probe loopback|virtual|remote NET [SEGMENT]");
    std::string plugin = argv[1];
    uint32_t net = uint32_t(std::strtoul(argv[2], nullptr, 10));
    if (plugin == "loopback")
        return probeLoopback(net);
    if (plugin == "virtual" && argc > 3)
        return probeVirtual(net, argv[3]);
    if (plugin == "remote")
        return probeRemote(net);
    return fail("unknown plug-in");
}
