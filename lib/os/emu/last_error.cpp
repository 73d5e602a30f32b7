// The per-thread state and the thread's last-error value.
//
// The state lives on the heap, found through a thread-local pointer and,
// should the runtime have cleared that pointer while the thread ends (as the
// emulated thread-local storage of some runtimes does before running
// destructors), through a table by thread identity. So the thread's values
// stay readable during its exit notification on every runtime.
#include "thread_state.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qelva::emu {

__thread ThreadState *currentState = nullptr;

namespace {

std::atomic<ProcessExitProbe> processExitProbe{nullptr};

struct ThreadTable {
    std::mutex lock;
    std::unordered_map<std::thread::id, ThreadState *> states;
};

ThreadTable &threadTable() {
    static ThreadTable *table = new ThreadTable; // lives past static destruction
    return *table;
}

thread_local ThreadState afterExit = {0, nullptr}; // what is left once the thread has been reaped

bool endsWithTheProcess() {
    ProcessExitProbe probe = processExitProbe.load();
    return probe != nullptr && probe();
}

// Its destructor is the thread's end as the emulation sees it.
struct ThreadReaper {
    ThreadReaper() = default;
    ThreadReaper(const ThreadReaper &) = delete;
    ThreadReaper &operator=(const ThreadReaper &) = delete;
    ~ThreadReaper() {
        if (endsWithTheProcess())
            return; // Windows sends no thread detach for the exiting thread
        notifyThreadDetach();
        ThreadState *state = nullptr;
        {
            ThreadTable &table = threadTable();
            std::lock_guard<std::mutex> hold(table.lock);
            auto found = table.states.find(std::this_thread::get_id());
            if (found == table.states.end())
                return;
            state = found->second;
            table.states.erase(found);
        }
        afterExit.lastError = state->lastError;
        currentState = &afterExit;
        delete[] state->tlsValues;
        delete state;
    }
};

} // namespace

void setProcessExitProbe(ProcessExitProbe probe) {
    processExitProbe.store(probe);
}

ThreadState &adoptThread() {
    ThreadTable &table = threadTable();
    {
        std::lock_guard<std::mutex> hold(table.lock);
        auto found = table.states.find(std::this_thread::get_id());
        if (found != table.states.end()) {
            currentState = found->second; // the thread is ending and its pointer was cleared
            return *currentState;
        }
        currentState = new ThreadState{0, nullptr};
        table.states.emplace(std::this_thread::get_id(), currentState);
    }
    thread_local ThreadReaper reaper;
    static_cast<void>(reaper);
    return *currentState;
}

} // namespace qelva::emu

namespace qelva::os {

DWORD GetLastError() {
    return qelva::emu::currentThread().lastError;
}

void SetLastError(DWORD code) {
    qelva::emu::currentThread().lastError = code;
}

} // namespace qelva::os
