// Reads back what a test plug-in saw, through its exported probe functions.
// Holding a probe keeps one reference to the plug-in library.
#pragma once

#include "os.h"
#include "qelva.h"

#include <gtest/gtest.h>

namespace plugin_test {

class PluginProbe {
  public:
    explicit PluginProbe(const char *library) : module_(qos::LoadLibraryA(library)) {
        EXPECT_NE(module_, nullptr) << library;
        reset();
    }
    ~PluginProbe() {
        if (module_ != nullptr)
            qos::FreeLibrary(module_);
    }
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
    qos::FARPROC address(const char *name) const { return qos::GetProcAddress(module_, name); }

  private:
    qos::HMODULE module_;
    template <typename Function> Function call(const char *name) const {
        return reinterpret_cast<Function>(qos::GetProcAddress(module_, name));
    }
};

} // namespace plugin_test
