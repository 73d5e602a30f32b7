#include "measured_call.h"

// uint32_t measuredCall(const void *function, const uint32_t *arguments,
//                       uint32_t count, uint32_t *bytesLeft)
// Pushes the arguments right to left, calls, and measures ESP against its
// value before the pushes; then puts ESP back whatever the callee did.
// EDI, callee-saved in both conventions, carries that value across the call.
extern "C" uint32_t measuredCall(const void *function, const uint32_t *arguments, uint32_t count,
                                 uint32_t *bytesLeft);

__asm__(".text\n"
        ".globl _measuredCall\n"
        "_measuredCall:\n"
        "    pushl %ebp\n"
        "    movl %esp, %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    movl 12(%ebp), %esi\n" // arguments
        "    movl 16(%ebp), %ecx\n" // count
        "    movl %esp, %edi\n"
        "1:  testl %ecx, %ecx\n"
        "    jz 2f\n"
        "    decl %ecx\n"
        "    pushl (%esi,%ecx,4)\n"
        "    jmp 1b\n"
        "2:  call *8(%ebp)\n"
        "    movl %edi, %ecx\n"
        "    subl %esp, %ecx\n"
        "    movl %edi, %esp\n"
        "    movl 20(%ebp), %edx\n"
        "    movl %ecx, (%edx)\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n");

namespace qelva::test {

MeasuredCall callMeasuringStack(const void *function, const std::vector<uint32_t> &arguments) {
    MeasuredCall call{};
    call.result = measuredCall(function, arguments.data(), static_cast<uint32_t>(arguments.size()),
                               &call.bytesLeftOnStack);
    return call;
}

} // namespace qelva::test
