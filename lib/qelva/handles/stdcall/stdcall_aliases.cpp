// The stdcall aliases of the exported functions: each takes its arguments off
// the stack itself and hands them unchanged to the plain (cdecl) function.
// The export file names them __<name>@<bytes>.
#include "export_list.h"

#include <cstdint>
#include <type_traits>

namespace {

// Bytes a stdcall function with these parameters removes from the stack: each
// argument takes whole 32-bit slots.
template <typename... Parameters> constexpr uint32_t argumentBytes(QelvaResult (*)(Parameters...)) {
    return (0u + ... + static_cast<uint32_t>((sizeof(Parameters) + 3) / 4 * 4));
}

} // namespace

#define QELVA_DEFINE_STDCALL_ALIAS(name, bytes, parameters, arguments)                             \
    static_assert(std::is_same_v<decltype(&::name), QelvaResult(*) parameters>,                    \
                  #name ": the list's parameters differ from the header's");                       \
    static_assert(argumentBytes(&::name) == (bytes), #name ": argument bytes");                    \
    extern "C" QelvaResult __stdcall qelvaStdcall_##name parameters {                              \
        return ::name arguments;                                                                   \
    }

QELVA_EXPORTED_FUNCTIONS(QELVA_DEFINE_STDCALL_ALIAS)
