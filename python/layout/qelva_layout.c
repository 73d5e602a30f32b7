/*
 * qelva_layout: prints what the C compiler makes of qelva.h, one fact a
 * line, so that the Python binding can compare its ctypes declarations with
 * it:
 *
 *   pointer 8
 *   size FrameRecord 16
 *   offset FrameRecord.len 4 1        (offset, then the field's width)
 *   constant EXTENDED_ID_FLAG 0x20000000
 *   result QELVA_RX_TIMEOUT 0xE0000001
 *   function canOpen
 *
 * Built with the virtual bus's header as well when the tree has it.
 */
#include "qelva.h"
#ifdef QELVA_LAYOUT_VIRTUAL
#include "qelva_virtual.h"
#endif

#include <stdio.h>

/* Prints the layout of the library's interface by handing tables of names to small printing
   macros. Each table takes the name of a macro as its parameter and applies it to each entry, and
   main joins table and printer, so the preprocessor turns the tables into one long run of printf
   calls. The only state is the output stream, and the printed values are fixed when the program is
   built. The virtual bus's tables exist in two forms, filled or empty, so main stays the same for
   both builds. Result codes have no table here, because QELVA_RESULT_CATALOGUE already has that
   shape. */
#define QELVA_LAYOUT_RECORDS(RECORD, FIELD)                                                        \
    RECORD(FrameRecord)                                                                            \
    FIELD(FrameRecord, id)                                                                         \
    FIELD(FrameRecord, len)                                                                        \
    FIELD(FrameRecord, flags)                                                                      \
    FIELD(FrameRecord, data)                                                                       \
    RECORD(FrameRecordT)                                                                           \
    FIELD(FrameRecordT, id)                                                                        \
    FIELD(FrameRecordT, len)                                                                       \
    FIELD(FrameRecordT, flags)                                                                     \
    FIELD(FrameRecordT, data)                                                                      \
    FIELD(FrameRecordT, timestampLow)                                                              \
    FIELD(FrameRecordT, timestampHigh)                                                             \
    RECORD(FrameRecordX)                                                                           \
    FIELD(FrameRecordX, id)                                                                        \
    FIELD(FrameRecordX, len)                                                                       \
    FIELD(FrameRecordX, flags)                                                                     \
    FIELD(FrameRecordX, reserved)                                                                  \
    FIELD(FrameRecordX, timestampLow)                                                              \
    FIELD(FrameRecordX, timestampHigh)                                                             \
    FIELD(FrameRecordX, data)                                                                      \
    RECORD(StatusRecord)                                                                           \
    FIELD(StatusRecord, replyWordA)                                                                \
    FIELD(StatusRecord, replyWordB)                                                                \
    FIELD(StatusRecord, driverVersion)                                                             \
    FIELD(StatusRecord, libraryVersion)                                                            \
    FIELD(StatusRecord, replyComposite)                                                            \
    FIELD(StatusRecord, replyBytes)                                                                \
    FIELD(StatusRecord, replyWordC)                                                                \
    RECORD(DriverStatusReply)                                                                      \
    FIELD(DriverStatusReply, request0)                                                             \
    FIELD(DriverStatusReply, request4)                                                             \
    FIELD(DriverStatusReply, driverVersion)                                                        \
    FIELD(DriverStatusReply, replyWordB)                                                           \
    FIELD(DriverStatusReply, replyWordA)                                                           \
    FIELD(DriverStatusReply, compositeLow)                                                         \
    FIELD(DriverStatusReply, replyBytes)                                                           \
    FIELD(DriverStatusReply, replyWordC)                                                           \
    FIELD(DriverStatusReply, compositeHigh)                                                        \
    FIELD(DriverStatusReply, tail)                                                                 \
    RECORD(QelvaBaudrateX)                                                                         \
    FIELD(QelvaBaudrateX, mode)                                                                    \
    FIELD(QelvaBaudrateX, arbitrationRate)                                                         \
    FIELD(QelvaBaudrateX, dataRate)                                                                \
    FIELD(QelvaBaudrateX, reserved)                                                                \
    RECORD(QelvaInfoRecord)                                                                        \
    FIELD(QelvaInfoRecord, head)                                                                   \
    FIELD(QelvaInfoRecord, libraryVersion)                                                         \
    FIELD(QelvaInfoRecord, middle)                                                                 \
    FIELD(QelvaInfoRecord, buildText)                                                              \
    FIELD(QelvaInfoRecord, tail)                                                                   \
    RECORD(EventFormatState)                                                                       \
    FIELD(EventFormatState, ts)                                                                    \
    FIELD(EventFormatState, ts_freq)                                                               \
    FIELD(EventFormatState, baudrate)                                                              \
    FIELD(EventFormatState, gap)                                                                   \
    FIELD(EventFormatState, ts_last)                                                               \
    FIELD(EventFormatState, bits_last)                                                             \
    FIELD(EventFormatState, controller_type)                                                       \
    FIELD(EventFormatState, reserved)                                                              \
    RECORD(FrameBitImage)                                                                          \
    FIELD(FrameBitImage, bitStream)                                                                \
    FIELD(FrameBitImage, stuffMask)                                                                \
    FIELD(FrameBitImage, crc)                                                                      \
    FIELD(FrameBitImage, bitCount)                                                                 \
    FIELD(FrameBitImage, fieldPos)                                                                 \
    FIELD(FrameBitImage, reserved)                                                                 \
    RECORD(HandleBlock)                                                                            \
    FIELD(HandleBlock, signature)                                                                  \
    FIELD(HandleBlock, ops)                                                                        \
    FIELD(HandleBlock, deviceHandle)                                                               \
    FIELD(HandleBlock, hostTag)                                                                    \
    FIELD(HandleBlock, reserved)                                                                   \
    FIELD(HandleBlock, pluginExtension)                                                            \
    FIELD(HandleBlock, refCount)                                                                   \
    RECORD(BackendOps)                                                                             \
    FIELD(BackendOps, close)                                                                       \
    FIELD(BackendOps, getOverlappedResult)                                                         \
    FIELD(BackendOps, take)                                                                        \
    FIELD(BackendOps, read)                                                                        \
    FIELD(BackendOps, send)                                                                        \
    FIELD(BackendOps, write)                                                                       \
    FIELD(BackendOps, status)                                                                      \
    FIELD(BackendOps, ioctl)                                                                       \
    FIELD(BackendOps, takeT)                                                                       \
    FIELD(BackendOps, readT)                                                                       \
    FIELD(BackendOps, sendT)                                                                       \
    FIELD(BackendOps, writeT)                                                                      \
    FIELD(BackendOps, getOverlappedResultT)                                                        \
    FIELD(BackendOps, takeX)                                                                       \
    FIELD(BackendOps, readX)                                                                       \
    FIELD(BackendOps, sendX)                                                                       \
    FIELD(BackendOps, writeX)                                                                      \
    FIELD(BackendOps, getOverlappedResultX)

/* Entries must be integer expressions that survive a cast to uint32_t; macros and enumerators both
   work, since the name is simply placed in an expression. A name that stops existing breaks the
   build, but a new constant that is not added here goes unprinted without a warning. Keep names
   bare and pass them straight to X: a further macro layer that forwards its parameter would expand
   the name first, and the output would show the number where the name belongs. A line comment
   inside the table would swallow the remaining entries, because continued lines are joined before
   comments are removed. */
#define QELVA_LAYOUT_CONSTANTS(X)                                                                  \
    X(QELVA_TEXT_DESCRIPTION)                                                                      \
    X(QELVA_TEXT_NAME)                                                                             \
    X(HANDLE_MAGIC)                                                                                \
    X(PLUGIN_MAGIC)                                                                                \
    X(LIBRARY_VERSION)                                                                             \
    X(MIN_DRIVER_VERSION)                                                                          \
    X(MAX_PLUGINS)                                                                                 \
    X(EXTENDED_ID_FLAG)                                                                            \
    X(STANDARD_ID_MASK)                                                                            \
    X(EXTENDED_ID_MASK)                                                                            \
    X(DLC_MASK)                                                                                    \
    X(REMOTE_FLAG)                                                                                 \
    X(EVENT_ID_FIRST)                                                                              \
    X(EVENT_ID_LAST)                                                                               \
    X(EVENT_CONTROLLER_STATE)                                                                      \
    X(EVENT_BITRATE)                                                                               \
    X(EVENT_CAN_ERROR)                                                                             \
    X(EVENT_BUSLOAD)                                                                               \
    X(EVENT_USER_FIRST)                                                                            \
    X(CONTROLLER_STATE_OK)                                                                         \
    X(CONTROLLER_STATE_WARN)                                                                       \
    X(CONTROLLER_STATE_ERROR_PASSIVE)                                                              \
    X(CONTROLLER_STATE_BUS_OFF)                                                                    \
    X(NO_BAUDRATE)                                                                                 \
    X(AUTOBAUD)                                                                                    \
    X(LOM_FLAG)                                                                                    \
    X(ERROR_TYPE_SHIFT)                                                                            \
    X(ERROR_TYPE_BIT)                                                                              \
    X(ERROR_TYPE_FORM)                                                                             \
    X(ERROR_TYPE_STUFF)                                                                            \
    X(ERROR_TYPE_OTHER)                                                                            \
    X(ERROR_DIRECTION_RX)                                                                          \
    X(ERROR_SEGMENT_MASK)                                                                          \
    X(FRAME_SELECT_REMOTE_DATA)                                                                    \
    X(SEGMENT_ID28_ID21)                                                                           \
    X(SEGMENT_START_OF_FRAME)                                                                      \
    X(SEGMENT_SRTR)                                                                                \
    X(SEGMENT_IDE)                                                                                 \
    X(SEGMENT_ID20_ID18)                                                                           \
    X(SEGMENT_ID17_ID13)                                                                           \
    X(SEGMENT_CRC_SEQUENCE)                                                                        \
    X(SEGMENT_RESERVED_0)                                                                          \
    X(SEGMENT_DATA_FIELD)                                                                          \
    X(SEGMENT_DLC)                                                                                 \
    X(SEGMENT_RTR)                                                                                 \
    X(SEGMENT_RESERVED_1)                                                                          \
    X(SEGMENT_ID4_ID0)                                                                             \
    X(SEGMENT_ID12_ID5)                                                                            \
    X(SEGMENT_ACTIVE_ERROR_FLAG)                                                                   \
    X(SEGMENT_INTERMISSION)                                                                        \
    X(SEGMENT_TOLERATE_DOMINANT)                                                                   \
    X(SEGMENT_STUFF_COUNT)                                                                         \
    X(SEGMENT_ERROR_DELIMITER)                                                                     \
    X(SEGMENT_CRC_DELIMITER)                                                                       \
    X(SEGMENT_ACK_SLOT)                                                                            \
    X(SEGMENT_END_OF_FRAME)                                                                        \
    X(SEGMENT_ACK_DELIMITER)                                                                       \
    X(SEGMENT_OVERLOAD_FLAG)                                                                       \
    X(SEGMENT_RESERVED_0_FD)                                                                       \
    X(SEGMENT_BRS)                                                                                 \
    X(SEGMENT_ESI)                                                                                 \
    X(QELVA_CMD_SET_FILTER_MASK_A)                                                                 \
    X(QELVA_CMD_SET_FILTER_MASK_B)                                                                 \
    X(QELVA_CMD_BUS_REQUEST)                                                                       \
    X(QELVA_CMD_GET_DEVICE_HANDLE)                                                                 \
    X(QELVA_CMD_GET_INFO)                                                                          \
    X(QELVA_CMD_SEND_EXTENDED)                                                                     \
    X(QELVA_CMD_SET_BAUDRATE)                                                                      \
    X(QELVA_CMD_GET_BAUDRATE)                                                                      \
    X(QELVA_CMD_ID_ADD_DELETE)                                                                     \
    X(QELVA_CMD_DRIVER_STATUS)                                                                     \
    X(QELVA_CMD_SET_QUEUE_SIZES)                                                                   \
    X(QELVA_CMD_SEND_ONE)                                                                          \
    X(QELVA_CMD_ID_REGION)                                                                         \
    X(QELVA_CMD_SET_BAUDRATE_X)                                                                    \
    X(QELVA_CMD_GET_BAUDRATE_X)                                                                    \
    X(QELVA_ID_DELETE_FLAG)                                                                        \
    X(FRAMEX_FLAG_EXTENDED_LENGTH)                                                                 \
    X(FRAMEX_FLAG_BITRATE_SWITCH)                                                                  \
    X(FRAMEX_FLAG_ERROR_PASSIVE)                                                                   \
    X(QELVA_BUILD_TEXT_SIZE)                                                                       \
    X(FRAME_FIELD_POSITIONS)

/* These entries prove only that a function is declared and that its name resolves when the program
   is linked. Parameters, return types and calling conventions are not printed, so a changed
   signature leaves the output as it was and has to be compared by other means. The plain, T and X
   variants are separate symbols and each needs its own entry: canRead says nothing about canReadT
   or canReadX. There is no counterpart for the virtual bus, which adds records and constants to
   the output but no function lines. */
#define QELVA_LAYOUT_FUNCTIONS(X)                                                                  \
    X(canOpen)                                                                                     \
    X(canClose)                                                                                    \
    X(canSetBaudrate)                                                                              \
    X(canGetBaudrate)                                                                              \
    X(canSetBaudrateX)                                                                             \
    X(canGetBaudrateX)                                                                             \
    X(canIdAdd)                                                                                    \
    X(canIdDelete)                                                                                 \
    X(canIdRegionAdd)                                                                              \
    X(canIdRegionDelete)                                                                           \
    X(canGetOverlappedResult)                                                                      \
    X(canGetOverlappedResultT)                                                                     \
    X(canGetOverlappedResultX)                                                                     \
    X(canTake)                                                                                     \
    X(canRead)                                                                                     \
    X(canSend)                                                                                     \
    X(canWrite)                                                                                    \
    X(canSendEvent)                                                                                \
    X(canReadEvent)                                                                                \
    X(canStatus)                                                                                   \
    X(canIoctl)                                                                                    \
    X(canTakeT)                                                                                    \
    X(canReadT)                                                                                    \
    X(canSendT)                                                                                    \
    X(canWriteT)                                                                                   \
    X(canTakeX)                                                                                    \
    X(canReadX)                                                                                    \
    X(canSendX)                                                                                    \
    X(canWriteX)                                                                                   \
    X(canFormatError)                                                                              \
    X(canFormatEvent)                                                                              \
    X(canFormatFrame)

#ifdef QELVA_LAYOUT_VIRTUAL
/* The structures named here are used under the same symbol that guards the include of
   qelva_virtual.h, so the two conditions have to stay in step; with only this one true, sizeof
   would be applied to undeclared types. The form is that of the main record table, RECORD for the
   whole and FIELD for each member, so the same two printers serve both. Placeholder members such
   as reserved are listed too: they take up bytes, and a declaration that forgot one could shift
   whatever follows it. */
#define QELVA_LAYOUT_VIRTUAL_RECORDS(RECORD, FIELD)                                                \
    RECORD(QelvaVirtualInject)                                                                     \
    FIELD(QelvaVirtualInject, kind)                                                                \
    FIELD(QelvaVirtualInject, value)                                                               \
    FIELD(QelvaVirtualInject, reserved)                                                            \
    RECORD(QelvaVirtualStats)                                                                      \
    FIELD(QelvaVirtualStats, rxQueued)                                                             \
    FIELD(QelvaVirtualStats, rxCapacity)                                                           \
    FIELD(QelvaVirtualStats, rxDropped)                                                            \
    FIELD(QelvaVirtualStats, txQueued)                                                             \
    FIELD(QelvaVirtualStats, txCapacity)                                                           \
    FIELD(QelvaVirtualStats, bitrate)                                                              \
    FIELD(QelvaVirtualStats, controllerState)                                                      \
    FIELD(QelvaVirtualStats, handles)                                                              \
    FIELD(QelvaVirtualStats, framesOnBus)                                                          \
    FIELD(QelvaVirtualStats, bitsOnBus)                                                            \
    FIELD(QelvaVirtualStats, clockUs)                                                              \
    FIELD(QelvaVirtualStats, txDiscarded)

/* Printed with the same leading word as the shared constants, so a reader of the output can tell
   these apart only by their QELVA_VIRTUAL_ prefix, which no entry of the shared table has. If the
   lines are absent, the program was built without the virtual bus; that is a normal result and
   differs from a constant with the value zero, which would still be printed as 0x00000000. Keep
   the prefix on new entries so that this distinction holds. */
#define QELVA_LAYOUT_VIRTUAL_CONSTANTS(X)                                                          \
    X(QELVA_VIRTUAL_MODE_OWN_RECEPTION)                                                            \
    X(QELVA_VIRTUAL_MODE_LISTEN_ONLY)                                                              \
    X(QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD)                                                            \
    X(QELVA_VIRTUAL_CMD_INJECT)                                                                    \
    X(QELVA_VIRTUAL_CMD_STATS)                                                                     \
    X(QELVA_VIRTUAL_INJECT_STATE)                                                                  \
    X(QELVA_VIRTUAL_INJECT_ERROR_FRAME)
#else
/* Without the virtual bus the table still has to exist, because main names it unconditionally. It
   accepts the same two arguments and expands to nothing, so the printers passed in are dropped and
   no statement remains, not even a stray semicolon. Its parameter list must match the filled form:
   if a third printer were added there and in main but not here, only builds without the virtual
   bus would fail. */
#define QELVA_LAYOUT_VIRTUAL_RECORDS(RECORD, FIELD)
/* Takes one printer where the record table takes two, as its filled form does. Since the body is
   empty, the names of the virtual constants never reach the compiler in this build, so they need
   not be declared anywhere. The guard therefore stays around the tables alone, and main needs no
   conditional of its own. */
#define QELVA_LAYOUT_VIRTUAL_CONSTANTS(X)
#endif

/* The semicolon belongs to the macro because the tables set entries side by side with nothing
   between them; without it the expanded printf calls would run together and fail to compile. The
   size includes padding after the last member, which offsets alone cannot show: a structure of one
   uint32_t followed by one uint8_t normally prints 8, although its last member ends at byte 5. The
   cast matches %u, since sizeof yields a size_t, which is wider than unsigned on 64-bit targets,
   and printf cannot convert its arguments by itself. */
#define PRINT_RECORD(type) printf("size %s %u\n", #type, (unsigned)sizeof(type));
/* The width comes from a null pointer cast to the record type, which is never followed: sizeof
   only looks at the type of its operand, so no object is needed. For an array member the width is
   that of the whole array, so eight bytes in a row print 8 and not 1. Together the two numbers
   reveal padding: a member at offset 4 with width 1, followed by one at offset 8, leaves three
   bytes unused. Bit-fields cannot be listed, because neither offsetof nor sizeof accepts them. */
#define PRINT_FIELD(type, field)                                                                   \
    printf("offset %s.%s %u %u\n", #type, #field, (unsigned)offsetof(type, field),                 \
           (unsigned)sizeof(((type *)0)->field));
/* Two casts are needed for one steady format. The first reduces the value to 32 bits, so that a
   negative constant prints alike on all targets: -1 becomes 0xFFFFFFFF, where a direct cast to a
   64-bit unsigned long would give sixteen digits. The second matches %lX, whose argument is an
   unsigned long whatever uint32_t is defined as. Small values are filled with zeros, so 7 prints
   as 0x00000007. A constant wider than 32 bits would lose its upper part without notice, so such a
   value does not belong in the tables. */
#define PRINT_CONSTANT(name)                                                                       \
    printf("constant %s 0x%08lX\n", #name, (unsigned long)(uint32_t)(name));
/* Takes three arguments because the catalogue supplies three for each entry; the text is accepted
   and left out of the output, so rewording a message does not change what is printed. The code
   goes to unsigned long directly, without the step through uint32_t that constants take. Eight
   digits is a minimum width and not a limit, so the line keeps that length only for codes that are
   unsigned 32-bit values, such as 0xE0000001, where long has 64 bits. */
#define PRINT_RESULT(name, code, text) printf("result %s 0x%08lX\n", #name, (unsigned long)(code));
/* The function is never called; only its address is taken and compared with NULL, so running this
   program opens no channel and needs no hardware. Naming the function also makes the link depend
   on it: an ordinary undefined symbol stops the build before anything can be printed. The word
   missing is thus left for a name that links but whose address is null, as an unresolved weak
   symbol has on platforms that support them. The output line has three words, the last being that
   verdict. */
#define PRINT_FUNCTION(name)                                                                       \
    printf("function %s %s\n", #name, (void (*)(void))(name) != NULL ? "linked" : "missing");

/* Everything printed was settled at compile time, or at link time for the functions, so the output
   describes this build and not the machine it runs on. It has to be compiled for the same target
   and with the same packing options as the library whose layout is wanted; a 32-bit build says
   nothing reliable about a 64-bit library. The return value is 0 whatever was printed, so a caller
   has to read the lines themselves and cannot judge the layout by the exit status. */
int main(void) {
    /* The pointer width comes first because the later numbers depend on it: a record that holds
       pointers has other offsets and another size in a 32-bit build, which prints 4 here, than in
       a 64-bit one, which prints 8. A reader can therefore check this line before comparing any
       record, and tell a build for the wrong target from a real difference in layout. The width of
       long would not do as a substitute, since 64-bit Windows keeps it at four bytes. */
    printf("pointer %u\n", (unsigned)sizeof(void *));
    /* These uses carry no semicolons because each printer brings its own, and the empty virtual
       tables leave nothing behind. The order here is the order of the output: records, constants,
       results, functions, with the virtual entries directly after the shared ones of their kind.
       Each printed line names its own kind and subject, and offset lines repeat the record, so
       FrameRecord.id and FrameRecordT.id stay distinct without the size line above them. Adding a
       new kind of fact takes a table, a printer that ends in a semicolon, and one more line here. */
    QELVA_LAYOUT_RECORDS(PRINT_RECORD, PRINT_FIELD)
    QELVA_LAYOUT_VIRTUAL_RECORDS(PRINT_RECORD, PRINT_FIELD)
    QELVA_LAYOUT_CONSTANTS(PRINT_CONSTANT)
    QELVA_LAYOUT_VIRTUAL_CONSTANTS(PRINT_CONSTANT)
    QELVA_RESULT_CATALOGUE(PRINT_RESULT)
    QELVA_LAYOUT_FUNCTIONS(PRINT_FUNCTION)
    return 0;
}
