// MessageBoxA: "caption: text" on standard error, recorded for tests, and
// dismissed at once with OK.
#include "emu_control.h"
#include "fault_injection.h"

#include <cstdio>
#include <mutex>

namespace qelva::emu {
namespace {

// The boxes shown so far, oldest first, guarded by the lock.
struct ShownBoxes {
    std::mutex lock;
    std::vector<MessageBoxRecord> boxes;
};

ShownBoxes &shownBoxes() {
    static ShownBoxes *shown = new ShownBoxes; // lives past static destruction
    return *shown;
}

} // namespace

// Returns a copy made under the lock, so a test can walk it while other threads show more boxes.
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

} // namespace qelva::emu

namespace qelva::os {

int MessageBoxA(HWND, const char *text, const char *caption, UINT type) {
    // An injected failure prints and records nothing; 0 is no button's value.
    if (qelva::emu::injectedFailure(qelva::emu::Call::MessageBoxA))
        return 0;
    // Null pointers are replaced before printing and recording, as neither printf's %s nor
    // std::string accepts them. A null caption with the text "No device" prints "Error: No
    // device".
    const char *shownText = text != nullptr ? text : "";
    const char *shownCaption = caption != nullptr ? caption : "Error";
    std::fprintf(stderr, "%s: %s\n", shownCaption, shownText);
    qelva::emu::ShownBoxes &shown = qelva::emu::shownBoxes();
    std::lock_guard<std::mutex> hold(shown.lock);
    shown.boxes.push_back({shownText, shownCaption, type});
    return IDOK;
}

} // namespace qelva::os
