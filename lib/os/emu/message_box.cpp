// MessageBoxA: "caption: text" on standard error, recorded for tests, and
// dismissed at once with OK.
#include "emu_control.h"
#include "fault_injection.h"

#include <cstdio>
#include <mutex>

namespace emu {
namespace {

struct ShownBoxes {
    std::mutex lock;
    std::vector<MessageBoxRecord> boxes;
};

ShownBoxes &shownBoxes() {
    static ShownBoxes *shown = new ShownBoxes; // lives past static destruction
    return *shown;
}

} // namespace

std::vector<MessageBoxRecord> messageBoxes() {
    ShownBoxes &shown = shownBoxes();
    std::lock_guard<std::mutex> hold(shown.lock);
    return shown.boxes;
}

void clearMessageBoxes() {
    ShownBoxes &shown = shownBoxes();
    std::lock_guard<std::mutex> hold(shown.lock);
    shown.boxes.clear();
}

} // namespace emu

namespace qos {

int MessageBoxA(HWND, const char *text, const char *caption, UINT type) {
    if (emu::injectedFailure(emu::Call::MessageBoxA))
        return 0;
    const char *shownText = text != nullptr ? text : "";
    const char *shownCaption = caption != nullptr ? caption : "Error";
    std::fprintf(stderr, "%s: %s\n", shownCaption, shownText);
    emu::ShownBoxes &shown = emu::shownBoxes();
    std::lock_guard<std::mutex> hold(shown.lock);
    shown.boxes.push_back({shownText, shownCaption, type});
    return IDOK;
}

} // namespace qos
