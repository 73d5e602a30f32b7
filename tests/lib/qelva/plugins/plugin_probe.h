// Reads back what a test plug-in saw, through its exported probe functions.
// Holding a probe keeps one reference to the plug-in library.
#pragma once

#include "os.h"
#include "qelva.h"

#include <gtest/gtest.h>

namespace qelva::test {

// Looks up a named function in the loaded library for each question and calls it at once, so the
// answers are current and not cached. The counters live in the library and not in the probe, so
// construction resets them and two probes on one library would share them. Holding the reference
// keeps those counters alive when the plug-in table frees the library.
class PluginProbe {
  public:
    explicit PluginProbe(const char *library) : module_(qelva::os::LoadLibraryA(library)) {
        EXPECT_NE(module_, nullptr) << library;
        reset();
    }
    ~PluginProbe() {
        if (module_ != nullptr)
            qelva::os::FreeLibrary(module_);
    }
    // A copy would free the same library reference a second time.
    PluginProbe(const PluginProbe &) = delete;
    PluginProbe &operator=(const PluginProbe &) = delete;

    int entryCalls() const { return call<int (*)()>("testPluginEntryCalls")(); }
    int closeCalls() const { return call<int (*)()>("testPluginCloseCalls")(); }
    uint32_t lastHostTag() const { return call<uint32_t (*)()>("testPluginLastHostTag")(); }
    uint32_t lastNet() const { return call<uint32_t (*)()>("testPluginLastNet")(); }
    uint32_t lastArgument(int index) const {
        return call<uint32_t (*)(int)>("testPluginLastArgument")(index);
    }
    void reset() const { call<void (*)()>("testPluginResetCounters")(); }
    qelva::os::FARPROC address(const char *name) const {
        return qelva::os::GetProcAddress(module_, name);
    }

  private:
    qelva::os::HMODULE module_;
    // The cast is unchecked: the caller's function type must match the exported function exactly.
    template <typename Function> Function call(const char *name) const {
        return reinterpret_cast<Function>(qelva::os::GetProcAddress(module_, name));
    }
};

} // namespace qelva::test
