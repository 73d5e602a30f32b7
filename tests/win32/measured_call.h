// Calls a function through a bare address with 32-bit arguments and reports
// how many bytes of them the callee left on the stack: all of them for a
// caller-cleans (cdecl) function, none for a callee-cleans (stdcall) one.
#pragma once

#include <cstdint>
#include <vector>

namespace qelva::test {

struct MeasuredCall {
    uint32_t result;
    uint32_t bytesLeftOnStack;
};

MeasuredCall callMeasuringStack(const void *function, const std::vector<uint32_t> &arguments);

} // namespace qelva::test
