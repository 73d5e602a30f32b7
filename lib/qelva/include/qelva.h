/*
 * qelva.h - the C interface of qelva.dll, the user-mode library of the QELVA CAN
 * interface devices.
 *
 * This header is the whole contract between the library, applications and
 * plug-in backend libraries. It is valid C99 and C++.
 *
 * Every record that crosses the interface is little-endian and packed at fixed
 * offsets; on 32-bit targets every size and offset is asserted below. On
 * 64-bit targets pointer-sized fields are 8 bytes wide and naturally aligned.
 *
 * Calling conventions: every function is exported under its plain name with
 * the caller-cleans (cdecl) convention. The Windows DLL also exports each one
 * as __<name>@<n> with the callee-cleans (stdcall) convention; those aliases
 * cannot be named in C, so they are reached with GetProcAddress and called
 * through the QELVA_STDCALL pointer types at the end of this header.
 */
#ifndef QELVA_H
#define QELVA_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define QELVA_CDECL __cdecl
#define QELVA_STDCALL __stdcall
#elif defined(_WIN32) && defined(_M_IX86)
#define QELVA_CDECL __cdecl
#define QELVA_STDCALL __stdcall
#else
#define QELVA_CDECL
#define QELVA_STDCALL
#endif

#if defined(_WIN32)
#define QELVA_IMPORT __declspec(dllimport)
#else
#define QELVA_IMPORT
#endif

#ifndef QELVA_API
#define QELVA_API QELVA_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Result codes                                                             */
/* ------------------------------------------------------------------------ */

typedef uint32_t QelvaResult;

/*
 * The catalogue of result codes: symbolic name, code and English description,
 * in catalogue order. The last row ends the catalogue and is the row used for
 * every code the catalogue does not hold. The enumeration below, the names
 * and the descriptions of canFormatError all come from this one list.
 */
#define QELVA_RESULT_CATALOGUE(X)                                                                  \
    X(QELVA_SUCCESS, 0x00000000u, "No error")                                                      \
    X(QELVA_RX_TIMEOUT, 0xE0000001u, "Receive operation timed out")                                \
    X(QELVA_TX_TIMEOUT, 0xE0000002u, "Transmit operation timed out")                               \
    X(QELVA_TX_ERROR, 0xE0000004u, "Transmit operation returned with error")                       \
    X(QELVA_CONTR_OFF_BUS, 0xE0000005u, "CAN controller bus-off")                                  \
    X(QELVA_CONTR_BUSY, 0xE0000006u, "Operation aborted because CAN device is busy")               \
    X(QELVA_CONTR_WARN, 0xE0000007u, "CAN controller in state error passive")                      \
    X(QELVA_NO_ID_ENABLED, 0xE0000009u, "Receive operation with no CAN identifier enabled")        \
    X(QELVA_ID_ALREADY_ENABLED, 0xE000000Au, "The CAN identifier is already enabled")              \
    X(QELVA_ID_NOT_ENABLED, 0xE000000Bu, "The CAN identifier is not enabled")                      \
    X(QELVA_INVALID_FIRMWARE, 0xE000000Du, "Operation not possible because firmware is outdated")  \
    X(QELVA_MESSAGE_LOST, 0xE000000Eu, "CAN messages lost because of FIFO overrun")                \
    X(QELVA_INVALID_PARAMETER, 0x00000057u, "Parameter is invalid")                                \
    X(QELVA_INVALID_HANDLE, 0x00000006u, "Handle is invalid")                                      \
    X(QELVA_NET_NOT_FOUND, 0x00000002u, "CAN device not present")                                  \
    X(QELVA_IO_INCOMPLETE, 0x000003E4u, "Overlapped I/O event is not in a signaled state")         \
    X(QELVA_IO_PENDING, 0x000003E5u, "Overlapped I/O operation is in progress")                    \
    X(QELVA_INVALID_HARDWARE, 0xE000000Fu, "Operation not possible because of hardware problems")  \
    X(QELVA_PENDING_WRITE, 0xE0000010u, "Another transmit operation is still pending")             \
    X(QELVA_PENDING_READ, 0xE0000011u, "Another receive operation is still pending")               \
    X(QELVA_INVALID_DRIVER, 0xE0000012u, "Operation not possible because driver is outdated")      \
    X(QELVA_CONTR_ERR_PASSIVE, 0xE0000016u,                                                        \
      "TX aborted on error, while controller is in passive mode")                                  \
    X(QELVA_OPERATION_ABORTED, 0x000003E3u, "I/O operation aborted")                               \
    X(QELVA_WRONG_DEVICE_STATE, 0x00000015u,                                                       \
      "I/O operation not possible with current device state")                                      \
    X(QELVA_INSUFFICIENT_RESOURCES, 0x000005AAu,                                                   \
      "Insufficient resources to complete the I/O operation")                                      \
    X(QELVA_HANDLE_FORCED_CLOSE, 0x00000026u, "I/O operation aborted because handle is closed")    \
    X(QELVA_NOT_IMPLEMENTED, 0x00000001u, "I/O operation not implemented by driver")               \
    X(QELVA_NOT_SUPPORTED, 0x00000032u, "I/O operation not supported by driver")                   \
    X(QELVA_SOCK_CONN_TIMEOUT, 0xE0000080u,                                                        \
      "I/O operation not completed because of socket I/O timeout")                                 \
    X(QELVA_SOCK_CMD_TIMEOUT, 0xE0000081u,                                                         \
      "I/O operation not completed because of remote gateway timeout")                             \
    X(QELVA_SOCK_HOST_NOT_FOUND, 0xE0000082u, "Remote gateway not present")                        \
    X(QELVA_ERROR_NO_BAUDRATE, 0xE0000017u, "No baudrate set")                                     \
    X(QELVA_ERROR_LOM, 0xE0000018u, "Attempt to send, while in LOM")                               \
    X(QELVA_NO_CAN_CAPABILITY, 0xE0000019u, "Attempt to open LIN node for CAN")                    \
    X(QELVA_NO_LIN_CAPABILITY, 0xE000001Au, "Attempt to open CAN node for LIN")                    \
    X(QELVA_UNKNOWN, 0xFFFFFFFFu, "Unknown error")

/*
 * C++ gets the exact unsigned values. C enumerators must fit an int, so C
 * gets the same 32 bits as a signed value; comparing one with a QelvaResult
 * converts it back to the unsigned code.
 */
#ifdef __cplusplus
#define QELVA_RESULT_ENUMERATOR(name, code, text) name = code,
enum QelvaResultCode : uint32_t { QELVA_RESULT_CATALOGUE(QELVA_RESULT_ENUMERATOR) };
#else
#define QELVA_RESULT_ENUMERATOR(name, code, text) name = (int32_t)(code),
enum QelvaResultCode { QELVA_RESULT_CATALOGUE(QELVA_RESULT_ENUMERATOR) };
#endif
#undef QELVA_RESULT_ENUMERATOR

/* canFormatError text kinds */
#define QELVA_TEXT_DESCRIPTION 0u
#define QELVA_TEXT_NAME 1u

/* ------------------------------------------------------------------------ */
/* Constants                                                                */
/* ------------------------------------------------------------------------ */

#define HANDLE_MAGIC 0x04E54348u /* signature of a live handle block */
#define PLUGIN_MAGIC 0x504C5547u /* first word of a plug-in's extension record */
#define LIBRARY_VERSION 0x5009u  /* version 5.0.9 */
#define MIN_DRIVER_VERSION 0x2000u
#define MAX_PLUGINS 5

/* The handle value of a failed open: all bits set. */
typedef void *QelvaHandle;
#define QELVA_INVALID_HANDLE_VALUE ((QelvaHandle)(intptr_t)-1)

/* Identifier word of a frame record */
#define EXTENDED_ID_FLAG 0x20000000u /* 29-bit identifier in bits 28..0 */
#define STANDARD_ID_MASK 0x000007FFu
#define EXTENDED_ID_MASK 0x1FFFFFFFu

/* Length byte of a frame record */
#define DLC_MASK 0x0Fu
#define REMOTE_FLAG 0x10u

/*
 * Event identifiers: 0x40000000 to 0x400000FF, compared as signed 32-bit
 * numbers with both bounds (a word with bit 31 set is never an event).
 */
#define EVENT_ID_FIRST 0x40000000u
#define EVENT_ID_LAST 0x400000FFu
#define EVENT_CONTROLLER_STATE 0x40000000u
#define EVENT_BITRATE 0x40000001u
#define EVENT_CAN_ERROR 0x40000002u
#define EVENT_BUSLOAD 0x40000003u
#define EVENT_USER_FIRST 0x40000080u
#define QELVA_IS_EVENT_ID(id)                                                                      \
    ((int32_t)(id) >= (int32_t)EVENT_ID_FIRST && (int32_t)(id) <= (int32_t)EVENT_ID_LAST)

/* Controller state codes (payload byte 1 of EVENT_CONTROLLER_STATE) */
#define CONTROLLER_STATE_OK 0x00u
#define CONTROLLER_STATE_WARN 0x40u
#define CONTROLLER_STATE_ERROR_PASSIVE 0x80u
#define CONTROLLER_STATE_BUS_OFF 0xC0u

/* Bit-rate values (payload bytes 0..3 of EVENT_BITRATE, canSetBaudrate) */
#define NO_BAUDRATE 0x7FFFFFFFu
#define AUTOBAUD 0x00FFFFFEu
#define LOM_FLAG 0x40000000u /* listen-only mode: the controller does not send */

/* Error capture byte (payload byte 1 of EVENT_CAN_ERROR) and frame selector */
#define ERROR_TYPE_SHIFT 6
#define ERROR_TYPE_BIT 0u
#define ERROR_TYPE_FORM 1u
#define ERROR_TYPE_STUFF 2u
#define ERROR_TYPE_OTHER 3u
#define ERROR_DIRECTION_RX 0x20u
#define ERROR_SEGMENT_MASK 0x1Fu
#define FRAME_SELECT_REMOTE_DATA 0x100u /* canFormatFrame: remote frames carry data */

/* Segment codes of the error capture byte */
#define SEGMENT_ID28_ID21 0x02u
#define SEGMENT_START_OF_FRAME 0x03u
#define SEGMENT_SRTR 0x04u
#define SEGMENT_IDE 0x05u
#define SEGMENT_ID20_ID18 0x06u
#define SEGMENT_ID17_ID13 0x07u
#define SEGMENT_CRC_SEQUENCE 0x08u
#define SEGMENT_RESERVED_0 0x09u
#define SEGMENT_DATA_FIELD 0x0Au
#define SEGMENT_DLC 0x0Bu
#define SEGMENT_RTR 0x0Cu
#define SEGMENT_RESERVED_1 0x0Du
#define SEGMENT_ID4_ID0 0x0Eu
#define SEGMENT_ID12_ID5 0x0Fu
#define SEGMENT_ACTIVE_ERROR_FLAG 0x11u
#define SEGMENT_INTERMISSION 0x12u
#define SEGMENT_TOLERATE_DOMINANT 0x13u
#define SEGMENT_STUFF_COUNT 0x14u
#define SEGMENT_ERROR_DELIMITER 0x15u
#define SEGMENT_CRC_DELIMITER 0x18u
#define SEGMENT_ACK_SLOT 0x19u
#define SEGMENT_END_OF_FRAME 0x1Au
#define SEGMENT_ACK_DELIMITER 0x1Bu
#define SEGMENT_OVERLOAD_FLAG 0x1Cu
#define SEGMENT_RESERVED_0_FD 0x1Du
#define SEGMENT_BRS 0x1Eu
#define SEGMENT_ESI 0x1Fu

/* ------------------------------------------------------------------------ */
/* Control commands of canIoctl                                             */
/* ------------------------------------------------------------------------ */

/*
 * Commands 1 to 65 are the driver's; the library fixes only their control
 * code, buffers and reply length. The numbered names below are all valid
 * numbers; the named ones are those whose argument the library itself
 * builds or reads.
 */
#define QELVA_CMD_SET_FILTER_MASK_A 11u /* argument: 32-bit value, sent as {0xFFFFFFFF, value} */
#define QELVA_CMD_SET_FILTER_MASK_B 12u /* argument: 32-bit value, sent as {value, 0xFFFFFFFF} */
#define QELVA_CMD_BUS_REQUEST 24u       /* with argument: 80-byte reply; null: no buffers */
#define QELVA_CMD_GET_DEVICE_HANDLE 27u /* stores the device object handle as a 32-bit value */
#define QELVA_CMD_GET_INFO 29u          /* argument: QelvaInfoRecord, prepared, then replaced */
#define QELVA_CMD_SEND_EXTENDED 0x8001u
#define QELVA_CMD_SET_BAUDRATE 0x8003u    /* canSetBaudrate: in 4 */
#define QELVA_CMD_GET_BAUDRATE 0x8004u    /* canGetBaudrate: out 4 */
#define QELVA_CMD_ID_ADD_DELETE 0x8005u   /* canIdAdd, canIdDelete: in 8 (pair) */
#define QELVA_CMD_DRIVER_STATUS 0x8006u   /* raw DriverStatusReply: in/out 40 */
#define QELVA_CMD_SET_QUEUE_SIZES 0x8007u /* 32-bit value: low half tx, high half rx */
#define QELVA_CMD_SEND_ONE 0x8008u        /* one FrameRecord, no busy rule */
#define QELVA_CMD_ID_REGION 0x800Fu       /* canIdRegionAdd, canIdRegionDelete: in 8 (pair) */
#define QELVA_CMD_SET_BAUDRATE_X 0x8023u  /* canSetBaudrateX: in 24 */
#define QELVA_CMD_GET_BAUDRATE_X 0x8024u  /* canGetBaudrateX: out 24 */

/* Bit 31 of the identifier words handed to QELVA_CMD_ID_ADD_DELETE and
   QELVA_CMD_ID_REGION marks a delete. */
#define QELVA_ID_DELETE_FLAG 0x80000000u

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

/* The platform's overlapped record (OVERLAPPED in <windows.h>). */
struct _OVERLAPPED;
typedef struct _OVERLAPPED QelvaOverlapped;

/*
 * FrameRecord, 16 bytes: a classic CAN frame or a controller event.
 *   id    identifier word: 11-bit identifier in bits 10..0, or with
 *         EXTENDED_ID_FLAG a 29-bit identifier in bits 28..0; or an event
 *         identifier (EVENT_ID_FIRST..EVENT_ID_LAST).
 *   len   bits 3..0 data length code (codes 9..15 carry 8 bytes), bit 4
 *         REMOTE_FLAG; for EVENT_BITRATE the number of payload bytes.
 *   flags driver's bytes, carried unchanged.
 *   data  data byte n at offset 8 + n.
 */
typedef struct FrameRecord {
    uint32_t id;
    uint8_t len;
    uint8_t flags[3];
    uint8_t data[8];
} FrameRecord;

/*
 * FrameRecordT, 24 bytes: a frame with its receive or transmit timestamp.
 * The first 16 bytes are laid out exactly as a FrameRecord, so a FrameRecordT
 * may be handed to canFormatEvent and canFormatFrame.
 *   timestamp  ticks of the device's timestamp clock (unsigned 64-bit),
 *              0 when the device gave none.
 */
typedef struct FrameRecordT {
    uint32_t id;
    uint8_t len;
    uint8_t flags[3];
    uint8_t data[8];
    uint32_t timestampLow;
    uint32_t timestampHigh;
} FrameRecordT;

/*
 * FrameRecordX, 80 bytes: a frame with an extended data length of up to
 * 64 bytes.
 *   id         as in FrameRecord.
 *   len        bits 3..0 data length code (0..8 bytes, then 12, 16, 20, 24,
 *              32, 48, 64 for codes 9..15), bit 4 REMOTE_FLAG.
 *   flags      FRAMEX_FLAG_* bits.
 *   reserved   zero.
 *   timestamp  ticks of the device's timestamp clock, as in FrameRecordT.
 *   data       data byte n at offset 16 + n.
 */
#define FRAMEX_FLAG_EXTENDED_LENGTH 0x01u /* frame uses the extended data length */
#define FRAMEX_FLAG_BITRATE_SWITCH 0x02u  /* data phase at the data bit rate */
#define FRAMEX_FLAG_ERROR_PASSIVE 0x04u   /* sender was error passive */
typedef struct FrameRecordX {
    uint32_t id;
    uint8_t len;
    uint8_t flags;
    uint8_t reserved[2];
    uint32_t timestampLow;
    uint32_t timestampHigh;
    uint8_t data[64];
} FrameRecordX;

/*
 * StatusRecord, 28 bytes, filled by canStatus. The library gives meaning to
 * driverVersion and libraryVersion only; the other fields are the driver's.
 */
typedef struct StatusRecord {
    uint16_t replyWordA;
    uint16_t replyWordB;
    uint16_t driverVersion;
    uint16_t libraryVersion;
    uint32_t replyComposite;
    uint8_t replyBytes[14];
    uint16_t replyWordC;
} StatusRecord;

/*
 * DriverStatusReply, 40 bytes: request and reply of the driver's status
 * query, handed unconverted to the caller by QELVA_CMD_DRIVER_STATUS. A
 * request carries 0 at offset 0 and 4 at offset 4, zero elsewhere.
 */
typedef struct DriverStatusReply {
    uint32_t request0;
    uint32_t request4;
    uint16_t driverVersion;
    uint16_t replyWordB;
    uint16_t replyWordA;
    uint16_t compositeLow;
    uint8_t replyBytes[14];
    uint16_t replyWordC;
    uint8_t compositeHigh;
    uint8_t tail[7];
} DriverStatusReply;

/*
 * QelvaBaudrateX, 24 bytes: the argument of canSetBaudrateX and
 * canGetBaudrateX, interpreted by the driver.
 */
typedef struct QelvaBaudrateX {
    uint32_t mode;            /* bit-rate mode; 0 classic, 1 with data phase */
    uint32_t arbitrationRate; /* bit-rate value of the arbitration phase */
    uint32_t dataRate;        /* bit-rate value of the data phase */
    uint32_t reserved[3];
} QelvaBaudrateX;

/* QelvaInfoRecord, 256 bytes: the argument of QELVA_CMD_GET_INFO. */
#define QELVA_BUILD_TEXT_SIZE 64
typedef struct QelvaInfoRecord {
    uint8_t head[6];
    uint16_t libraryVersion;
    uint8_t middle[140];
    char buildText[QELVA_BUILD_TEXT_SIZE];
    uint8_t tail[44];
} QelvaInfoRecord;

/*
 * EventFormatState, owned by the caller of canFormatEvent; carries the
 * bus-load history between calls. Set ts before each call; set ts_last to 0
 * to start a new bus-load sequence.
 */
typedef struct EventFormatState {
    uint64_t ts;       /* timestamp of the event being formatted, 0: none */
    uint64_t ts_freq;  /* timestamp ticks per second */
    uint32_t baudrate; /* numerical bit rate in bits per second */
    uint32_t gap;
    uint64_t ts_last;   /* timestamp of the previous bus-load event, 0: none */
    uint64_t bits_last; /* bit count of the previous bus-load event */
    uint8_t controller_type;
    uint8_t reserved[7];
} EventFormatState;

/*
 * FrameBitImage, filled by canFormatFrame. Bit k of a stream is bit (k mod 8)
 * of byte (k div 8); 1 is recessive, 0 dominant.
 */
#define FRAME_FIELD_POSITIONS 18
typedef struct FrameBitImage {
    uint8_t bitStream[20];
    uint8_t stuffMask[20];
    uint16_t crc;
    uint8_t bitCount;
    uint8_t fieldPos[FRAME_FIELD_POSITIONS];
    uint8_t reserved[3];
} FrameBitImage;

/* ------------------------------------------------------------------------ */
/* Handle block and backend table: the interface to plug-in libraries       */
/* ------------------------------------------------------------------------ */

struct BackendOps;

/*
 * HandleBlock: one per open handle; the handle is its address. 28 bytes on
 * 32-bit targets, 48 on 64-bit ones. A plug-in has exactly these bytes.
 */
typedef struct HandleBlock {
    volatile uint32_t signature;  /* HANDLE_MAGIC while open, 0 once closing */
    const struct BackendOps *ops; /* table every call dispatches to */
    void *deviceHandle;           /* device backend's device object */
    uint32_t hostTag;             /* 128 before each plug-in entry call */
    uint32_t reserved;            /* zero, never touched */
    void *pluginExtension;        /* plug-in's record, first word PLUGIN_MAGIC */
    volatile int32_t refCount;    /* 1 opening reference + calls in progress */
} HandleBlock;

/* The backend operations; every one is cdecl and takes the block first. */
typedef QelvaResult(QELVA_CDECL *BackendCloseFn)(HandleBlock *block);
typedef QelvaResult(QELVA_CDECL *BackendOverlappedResultFn)(HandleBlock *block,
                                                            QelvaOverlapped *overlapped,
                                                            int32_t *count, uint32_t wait);
typedef QelvaResult(QELVA_CDECL *BackendTakeFn)(HandleBlock *block, FrameRecord *buffer,
                                                int32_t *count);
typedef QelvaResult(QELVA_CDECL *BackendReadFn)(HandleBlock *block, FrameRecord *buffer,
                                                int32_t *count, QelvaOverlapped *overlapped);
typedef QelvaResult(QELVA_CDECL *BackendStatusFn)(HandleBlock *block, StatusRecord *status);
typedef QelvaResult(QELVA_CDECL *BackendIoctlFn)(HandleBlock *block, uint32_t command,
                                                 void *argument);
typedef QelvaResult(QELVA_CDECL *BackendTakeTFn)(HandleBlock *block, FrameRecordT *buffer,
                                                 int32_t *count);
typedef QelvaResult(QELVA_CDECL *BackendReadTFn)(HandleBlock *block, FrameRecordT *buffer,
                                                 int32_t *count, QelvaOverlapped *overlapped);
typedef QelvaResult(QELVA_CDECL *BackendTakeXFn)(HandleBlock *block, FrameRecordX *buffer,
                                                 int32_t *count);
typedef QelvaResult(QELVA_CDECL *BackendReadXFn)(HandleBlock *block, FrameRecordX *buffer,
                                                 int32_t *count, QelvaOverlapped *overlapped);

/*
 * BackendOps: 18 slots in this order. Slots 0 and 2 to 7 must be filled;
 * the others may be null, and the entry points then answer
 * QELVA_NOT_IMPLEMENTED without calling anything.
 */
typedef struct BackendOps {
    BackendCloseFn close;                           /*  0 */
    BackendOverlappedResultFn getOverlappedResult;  /*  1, may be null */
    BackendTakeFn take;                             /*  2 */
    BackendReadFn read;                             /*  3 */
    BackendTakeFn send;                             /*  4 */
    BackendReadFn write;                            /*  5 */
    BackendStatusFn status;                         /*  6 */
    BackendIoctlFn ioctl;                           /*  7 */
    BackendTakeTFn takeT;                           /*  8, may be null */
    BackendReadTFn readT;                           /*  9, may be null */
    BackendTakeTFn sendT;                           /* 10, may be null */
    BackendReadTFn writeT;                          /* 11, may be null */
    BackendOverlappedResultFn getOverlappedResultT; /* 12, may be null */
    BackendTakeXFn takeX;                           /* 13, may be null */
    BackendReadXFn readX;                           /* 14, may be null */
    BackendTakeXFn sendX;                           /* 15, may be null */
    BackendReadXFn writeX;                          /* 16, may be null */
    BackendOverlappedResultFn getOverlappedResultX; /* 17, may be null */
} BackendOps;

/*
 * PluginEntry: the function a plug-in library exports under the name of its
 * "Entry" registry value. Called with the six values of canOpen and the
 * handle block being opened; returns 0 when the plug-in has taken the handle,
 * after setting ops to its own table and pluginExtension to a record whose
 * first 32-bit word is PLUGIN_MAGIC.
 */
typedef QelvaResult(QELVA_CDECL *PluginEntry)(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                              uint32_t rxQueueSize, uint32_t txTimeout,
                                              uint32_t rxTimeout, HandleBlock *block);

/* ------------------------------------------------------------------------ */
/* Exported functions                                                       */
/* ------------------------------------------------------------------------ */

QELVA_API QelvaResult QELVA_CDECL canOpen(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                          uint32_t rxQueueSize, uint32_t txTimeout,
                                          uint32_t rxTimeout, QelvaHandle *handleOut);
QELVA_API QelvaResult QELVA_CDECL canClose(QelvaHandle handle);
QELVA_API QelvaResult QELVA_CDECL canSetBaudrate(QelvaHandle handle, uint32_t baudrate);
QELVA_API QelvaResult QELVA_CDECL canGetBaudrate(QelvaHandle handle, uint32_t *baudrate);
QELVA_API QelvaResult QELVA_CDECL canSetBaudrateX(QelvaHandle handle, QelvaBaudrateX *baudrate);
QELVA_API QelvaResult QELVA_CDECL canGetBaudrateX(QelvaHandle handle, QelvaBaudrateX *baudrate);
QELVA_API QelvaResult QELVA_CDECL canIdAdd(QelvaHandle handle, uint32_t id);
QELVA_API QelvaResult QELVA_CDECL canIdDelete(QelvaHandle handle, uint32_t id);
QELVA_API QelvaResult QELVA_CDECL canIdRegionAdd(QelvaHandle handle, uint32_t firstId,
                                                 uint32_t *count);
QELVA_API QelvaResult QELVA_CDECL canIdRegionDelete(QelvaHandle handle, uint32_t firstId,
                                                    uint32_t *count);
QELVA_API QelvaResult QELVA_CDECL canGetOverlappedResult(QelvaHandle handle,
                                                         QelvaOverlapped *overlapped,
                                                         int32_t *count, uint32_t wait);
QELVA_API QelvaResult QELVA_CDECL canGetOverlappedResultT(QelvaHandle handle,
                                                          QelvaOverlapped *overlapped,
                                                          int32_t *count, uint32_t wait);
QELVA_API QelvaResult QELVA_CDECL canGetOverlappedResultX(QelvaHandle handle,
                                                          QelvaOverlapped *overlapped,
                                                          int32_t *count, uint32_t wait);
QELVA_API QelvaResult QELVA_CDECL canTake(QelvaHandle handle, FrameRecord *buffer, int32_t *count);
QELVA_API QelvaResult QELVA_CDECL canRead(QelvaHandle handle, FrameRecord *buffer, int32_t *count,
                                          QelvaOverlapped *overlapped);
QELVA_API QelvaResult QELVA_CDECL canSend(QelvaHandle handle, FrameRecord *buffer, int32_t *count);
QELVA_API QelvaResult QELVA_CDECL canWrite(QelvaHandle handle, FrameRecord *buffer, int32_t *count,
                                           QelvaOverlapped *overlapped);
QELVA_API QelvaResult QELVA_CDECL canSendEvent(QelvaHandle handle, FrameRecord *event);
QELVA_API QelvaResult QELVA_CDECL canReadEvent(QelvaHandle handle, FrameRecord *event,
                                               QelvaOverlapped *overlapped);
QELVA_API QelvaResult QELVA_CDECL canStatus(QelvaHandle handle, StatusRecord *status);
QELVA_API QelvaResult QELVA_CDECL canIoctl(QelvaHandle handle, uint32_t command, void *argument);
QELVA_API QelvaResult QELVA_CDECL canTakeT(QelvaHandle handle, FrameRecordT *buffer,
                                           int32_t *count);
QELVA_API QelvaResult QELVA_CDECL canReadT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count,
                                           QelvaOverlapped *overlapped);
QELVA_API QelvaResult QELVA_CDECL canSendT(QelvaHandle handle, FrameRecordT *buffer,
                                           int32_t *count);
QELVA_API QelvaResult QELVA_CDECL canWriteT(QelvaHandle handle, FrameRecordT *buffer,
                                            int32_t *count, QelvaOverlapped *overlapped);
QELVA_API QelvaResult QELVA_CDECL canTakeX(QelvaHandle handle, FrameRecordX *buffer,
                                           int32_t *count);
QELVA_API QelvaResult QELVA_CDECL canReadX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count,
                                           QelvaOverlapped *overlapped);
QELVA_API QelvaResult QELVA_CDECL canSendX(QelvaHandle handle, FrameRecordX *buffer,
                                           int32_t *count);
QELVA_API QelvaResult QELVA_CDECL canWriteX(QelvaHandle handle, FrameRecordX *buffer,
                                            int32_t *count, QelvaOverlapped *overlapped);
QELVA_API QelvaResult QELVA_CDECL canFormatError(QelvaResult error, uint32_t type, char *buffer,
                                                 uint32_t bufferSize);
QELVA_API QelvaResult QELVA_CDECL canFormatEvent(const FrameRecord *event, EventFormatState *state,
                                                 char *buffer, uint32_t bufferSize);
QELVA_API QelvaResult QELVA_CDECL canFormatFrame(const FrameRecord *frame, FrameBitImage *image,
                                                 uint32_t selector);

/* Pointer types of the stdcall aliases (__canOpen@28 and so on). */
typedef QelvaResult(QELVA_STDCALL *canOpenStdcall)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                   uint32_t, QelvaHandle *);
typedef QelvaResult(QELVA_STDCALL *canCloseStdcall)(QelvaHandle);
typedef QelvaResult(QELVA_STDCALL *canReadStdcall)(QelvaHandle, FrameRecord *, int32_t *,
                                                   QelvaOverlapped *);
typedef QelvaResult(QELVA_STDCALL *canFormatErrorStdcall)(QelvaResult, uint32_t, char *, uint32_t);

/* ------------------------------------------------------------------------ */
/* Layout checks                                                            */
/* ------------------------------------------------------------------------ */

#if defined(__cplusplus)
#define QELVA_ASSERT(cond, what) static_assert(cond, what)
#else
#define QELVA_ASSERT(cond, what) _Static_assert(cond, what)
#endif

QELVA_ASSERT(sizeof(FrameRecord) == 16, "FrameRecord size");
QELVA_ASSERT(offsetof(FrameRecord, len) == 4, "FrameRecord.len");
QELVA_ASSERT(offsetof(FrameRecord, data) == 8, "FrameRecord.data");
QELVA_ASSERT(sizeof(FrameRecordT) == 24, "FrameRecordT size");
QELVA_ASSERT(offsetof(FrameRecordT, timestampLow) == 16, "FrameRecordT.timestamp");
QELVA_ASSERT(sizeof(FrameRecordX) == 80, "FrameRecordX size");
QELVA_ASSERT(offsetof(FrameRecordX, timestampLow) == 8, "FrameRecordX.timestamp");
QELVA_ASSERT(offsetof(FrameRecordX, data) == 16, "FrameRecordX.data");
QELVA_ASSERT(sizeof(StatusRecord) == 28, "StatusRecord size");
QELVA_ASSERT(offsetof(StatusRecord, driverVersion) == 4, "StatusRecord.driverVersion");
QELVA_ASSERT(offsetof(StatusRecord, libraryVersion) == 6, "StatusRecord.libraryVersion");
QELVA_ASSERT(offsetof(StatusRecord, replyComposite) == 8, "StatusRecord.replyComposite");
QELVA_ASSERT(offsetof(StatusRecord, replyBytes) == 12, "StatusRecord.replyBytes");
QELVA_ASSERT(offsetof(StatusRecord, replyWordC) == 26, "StatusRecord.replyWordC");
QELVA_ASSERT(sizeof(DriverStatusReply) == 40, "DriverStatusReply size");
QELVA_ASSERT(offsetof(DriverStatusReply, driverVersion) == 8, "DriverStatusReply.driverVersion");
QELVA_ASSERT(offsetof(DriverStatusReply, compositeLow) == 14, "DriverStatusReply.compositeLow");
QELVA_ASSERT(offsetof(DriverStatusReply, replyBytes) == 16, "DriverStatusReply.replyBytes");
QELVA_ASSERT(offsetof(DriverStatusReply, replyWordC) == 30, "DriverStatusReply.replyWordC");
QELVA_ASSERT(offsetof(DriverStatusReply, compositeHigh) == 32, "DriverStatusReply.compositeHigh");
QELVA_ASSERT(sizeof(QelvaBaudrateX) == 24, "QelvaBaudrateX size");
QELVA_ASSERT(sizeof(QelvaInfoRecord) == 256, "QelvaInfoRecord size");
QELVA_ASSERT(offsetof(QelvaInfoRecord, libraryVersion) == 6, "QelvaInfoRecord.libraryVersion");
QELVA_ASSERT(offsetof(QelvaInfoRecord, buildText) == 148, "QelvaInfoRecord.buildText");
QELVA_ASSERT(offsetof(QelvaInfoRecord, tail) == 212, "QelvaInfoRecord.tail");
QELVA_ASSERT(offsetof(EventFormatState, ts_freq) == 8, "EventFormatState.ts_freq");
QELVA_ASSERT(offsetof(EventFormatState, baudrate) == 16, "EventFormatState.baudrate");
QELVA_ASSERT(offsetof(EventFormatState, ts_last) == 24, "EventFormatState.ts_last");
QELVA_ASSERT(offsetof(EventFormatState, bits_last) == 32, "EventFormatState.bits_last");
QELVA_ASSERT(offsetof(EventFormatState, controller_type) == 40, "EventFormatState.type");
QELVA_ASSERT(sizeof(EventFormatState) == 48, "EventFormatState size");
QELVA_ASSERT(offsetof(FrameBitImage, stuffMask) == 20, "FrameBitImage.stuffMask");
QELVA_ASSERT(offsetof(FrameBitImage, crc) == 40, "FrameBitImage.crc");
QELVA_ASSERT(offsetof(FrameBitImage, bitCount) == 42, "FrameBitImage.bitCount");
QELVA_ASSERT(offsetof(FrameBitImage, fieldPos) == 43, "FrameBitImage.fieldPos");
QELVA_ASSERT(sizeof(FrameBitImage) == 64, "FrameBitImage size");
QELVA_ASSERT(sizeof(BackendOps) == 18 * sizeof(void *), "BackendOps has 18 slots");
QELVA_ASSERT(offsetof(BackendOps, getOverlappedResultX) == 17 * sizeof(void *), "slot 17");
#if UINTPTR_MAX == 0xFFFFFFFFu
QELVA_ASSERT(sizeof(HandleBlock) == 28, "HandleBlock size");
QELVA_ASSERT(offsetof(HandleBlock, ops) == 4, "HandleBlock.ops");
QELVA_ASSERT(offsetof(HandleBlock, deviceHandle) == 8, "HandleBlock.deviceHandle");
QELVA_ASSERT(offsetof(HandleBlock, hostTag) == 12, "HandleBlock.hostTag");
QELVA_ASSERT(offsetof(HandleBlock, reserved) == 16, "HandleBlock.reserved");
QELVA_ASSERT(offsetof(HandleBlock, pluginExtension) == 20, "HandleBlock.pluginExtension");
QELVA_ASSERT(offsetof(HandleBlock, refCount) == 24, "HandleBlock.refCount");
#else
QELVA_ASSERT(sizeof(HandleBlock) == 48, "HandleBlock size");
QELVA_ASSERT(offsetof(HandleBlock, ops) == 8, "HandleBlock.ops");
QELVA_ASSERT(offsetof(HandleBlock, deviceHandle) == 16, "HandleBlock.deviceHandle");
QELVA_ASSERT(offsetof(HandleBlock, hostTag) == 24, "HandleBlock.hostTag");
QELVA_ASSERT(offsetof(HandleBlock, reserved) == 28, "HandleBlock.reserved");
QELVA_ASSERT(offsetof(HandleBlock, pluginExtension) == 32, "HandleBlock.pluginExtension");
QELVA_ASSERT(offsetof(HandleBlock, refCount) == 40, "HandleBlock.refCount");
#endif

#ifdef __cplusplus
}
#endif

#endif /* QELVA_H */
