/* An application built outside the tree against the installed files only:
 * it opens net 0 twice (served by the plug-in its registry file names),
 * sends a frame on one handle and reads it on the other. */
#include <qelva.h>

#include <stdio.h>
#include <string.h>

/* Sends one two-byte frame from one handle to another on the same net and checks that exactly this
   frame arrives. Each call up to the status query is checked at once, and the first failure ends
   the program: fail has the library turn the result into its name, prints it with the hex code to
   stderr and returns 1, which main passes on as the exit code. */
static int fail(const char *what, QelvaResult result) {
    char text[96];
    canFormatError(result, QELVA_TEXT_NAME, text, sizeof text);
    fprintf(stderr, "%s: 0x%08X %s\n", what, (unsigned)result, text);
    return 1;
}

int main(void) {
    QelvaHandle sender = QELVA_INVALID_HANDLE_VALUE;
    QelvaHandle receiver = QELVA_INVALID_HANDLE_VALUE;
    QelvaResult result = canOpen(0, 0, 16, 16, 0, 100, &sender);
    if (result != QELVA_SUCCESS)
        return fail("canOpen sender", result);
    result = canOpen(0, 0, 16, 16, 0, 100, &receiver);
    if (result != QELVA_SUCCESS)
        return fail("canOpen receiver", result);
    /* The identifier is admitted before the frame is sent, so the filter is in place when it
       arrives. */
    result = canIdAdd(receiver, 0x123);
    if (result != QELVA_SUCCESS)
        return fail("canIdAdd", result);

    FrameRecord frame;
    memset(&frame, 0, sizeof frame);
    frame.id = 0x123;
    frame.len = 2;
    frame.data[0] = 0xAA;
    frame.data[1] = 0x55;
    int32_t count = 1;
    result = canSend(sender, &frame, &count);
    if (result != QELVA_SUCCESS)
        return fail("canSend", result);

    FrameRecord got[4];
    /* Room for four although one was sent: the count that comes back must be 1, so a frame
       delivered twice would show. */
    count = 4;
    result = canRead(receiver, got, &count, NULL);
    if (result != QELVA_SUCCESS)
        return fail("canRead", result);
    if (count != 1 || got[0].id != 0x123 || got[0].data[0] != 0xAA || got[0].data[1] != 0x55) {
        fprintf(stderr, "wrong frame: count %d id 0x%X\n", (int)count, (unsigned)got[0].id);
        return 1;
    }
    StatusRecord status;
    result = canStatus(receiver, &status);
    if (result != QELVA_SUCCESS)
        return fail("canStatus", result);
    canClose(receiver);
    canClose(sender);
    /* DLC_MASK leaves just the length code of the len byte to print. */
    printf("received 0x%03X [%d] %02X %02X, library version 0x%04X\n", (unsigned)got[0].id,
           got[0].len & DLC_MASK, got[0].data[0], got[0].data[1], status.libraryVersion);
    return 0;
}
