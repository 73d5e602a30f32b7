/**
 * @file qelva.h
 * @brief The C interface of qelva.dll (libqelva.so.5 on Linux), the user-mode
 * library of the QELVA CAN interface devices.
 *
 * This header is the whole contract between the library, applications and
 * plug-in backend libraries. It is valid C99 and C++.
 *
 * Every record that crosses the interface is little-endian and packed at fixed
 * offsets; every size and offset is asserted below. On 64-bit targets
 * pointer-sized fields are 8 bytes wide and naturally aligned, and nothing else
 * changes: the HandleBlock is then 48 bytes.
 *
 * Calling conventions: every function is exported under its plain name with
 * the caller-cleans (cdecl) convention. The 32-bit Windows DLL also exports
 * each one as __<name>@<n> with the callee-cleans (stdcall) convention; those
 * aliases cannot be named in C, so they are reached with GetProcAddress and
 * called through the QELVA_STDCALL pointer types at the end of this header.
 * x86-64 Windows has a single calling convention: the 64-bit DLL exports the
 * 32 plain names only, and QELVA_CDECL and QELVA_STDCALL are empty there.
 *
 * Threads: every function may be called on any thread at any time; the
 * library runs no threads and takes no lock. Calls on one handle from several
 * threads are correct but do not scale (each call raises and lowers the
 * handle's reference count, one cache line shared by all of them); a handle
 * per thread does scale.
 */
#ifndef QELVA_H
/** @cond */
#define QELVA_H
/** @endcond */

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define QELVA_CDECL __cdecl
#define QELVA_STDCALL __stdcall
#elif defined(_WIN32) && defined(_M_IX86)
#define QELVA_CDECL __cdecl
#define QELVA_STDCALL __stdcall
#else
/** @name Calling conventions
 * The caller-cleans and callee-cleans conventions of 32-bit Windows; empty
 * everywhere else (x86-64 Windows and Linux have one convention). */
/** @{ */
/** Calling convention of every exported function and of every call across a
 * library boundary (backend operations, plug-in entry): caller-cleans. */
#define QELVA_CDECL
/** Callee-cleans convention of the 32-bit DLL's __name@n aliases. */
#define QELVA_STDCALL
/** @} */
#endif

#if defined(_WIN32)
#define QELVA_IMPORT __declspec(dllimport)
#else
/** How an application declares the library's functions: imported from the
 * DLL on Windows, nothing elsewhere. */
#define QELVA_IMPORT
#endif

#ifndef QELVA_API
/** Declaration prefix of the exported functions (QELVA_IMPORT unless the
 * library itself is being built). */
#define QELVA_API QELVA_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Result codes                                                             */
/* ------------------------------------------------------------------------ */

/** The 32-bit unsigned result of every function: 0 (QELVA_SUCCESS) or a code
 * of #QELVA_RESULT_CATALOGUE. Win32 system error codes are used unchanged
 * where the meaning fits; the product's own codes have the form 0xE00000nn. */
typedef uint32_t QelvaResult;

/**
 * The catalogue of result codes: symbolic name, code and English description,
 * in catalogue order. The last row ends the catalogue and is the row used for
 * every code the catalogue does not hold. The enumeration QelvaResultCode
 * (each code with its number and text: see qelva_results.h), the names and
 * the descriptions of canFormatError all come from this one list: each name
 * is an enumerator of enum QelvaResultCode (in C a signed int holding the
 * same 32 bits), so `result == QELVA_RX_TIMEOUT` works in both languages.
 * Codes 0xE00000nn are the product's own; the others are Win32 system error
 * codes with their usual meaning (2, 6, 87, 995 to 997, ...). Functions
 * return codes of backends outside the catalogue unchanged.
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

/**
 * C++ gets the exact unsigned values. C enumerators must fit an int, so C
 * gets the same 32 bits as a signed value; comparing one with a QelvaResult
 * converts it back to the unsigned code.
 */
/** @cond */
#ifdef __cplusplus
#define QELVA_RESULT_ENUMERATOR(name, code, text) name = code,
enum QelvaResultCode : uint32_t { QELVA_RESULT_CATALOGUE(QELVA_RESULT_ENUMERATOR) };
#else
#define QELVA_RESULT_ENUMERATOR(name, code, text) name = (int32_t)(code),
enum QelvaResultCode { QELVA_RESULT_CATALOGUE(QELVA_RESULT_ENUMERATOR) };
#endif
#undef QELVA_RESULT_ENUMERATOR
/** @endcond */

/** @name canFormatError text kinds */
/** @{ */
/** canFormatError text kinds */
#define QELVA_TEXT_DESCRIPTION 0u
#define QELVA_TEXT_NAME 1u
/** @} */

/* ------------------------------------------------------------------------ */
/* Constants                                                                */
/* ------------------------------------------------------------------------ */

#define HANDLE_MAGIC 0x04E54348u /**< signature of a live handle block */
#define PLUGIN_MAGIC 0x504C5547u /**< first word of a plug-in's extension record */
#define LIBRARY_VERSION 0x5009u  /**< version 5.0.9 */
/** Oldest driver version canOpen accepts; older: QELVA_INVALID_DRIVER. */
#define MIN_DRIVER_VERSION 0x2000u
#define MAX_PLUGINS 5 /**< plug-ins taken from the registry, at most */

/** A handle from canOpen: the address of its HandleBlock, opaque to
 * applications; valid until canClose. */
typedef void *QelvaHandle;
/** The value canOpen stores in the caller's handle variable when the open
 * fails: all bits set (INVALID_HANDLE_VALUE). */
#define QELVA_INVALID_HANDLE_VALUE ((QelvaHandle)(intptr_t)-1)

/** @name Identifier word of a frame record */
/** @{ */
/** Identifier word of a frame record */
#define EXTENDED_ID_FLAG 0x20000000u /**< 29-bit identifier in bits 28..0 */
#define STANDARD_ID_MASK 0x000007FFu /**< the 11-bit identifier's bits */
#define EXTENDED_ID_MASK 0x1FFFFFFFu /**< the 29-bit identifier's bits */
/** @} */

/** @name Length byte of a frame record */
/** @{ */
/** Length byte of a frame record */
#define DLC_MASK 0x0Fu    /**< bits 3..0: data length code */
#define REMOTE_FLAG 0x10u /**< bit 4: remote frame */
/** @} */

/**
 * Event identifiers: 0x40000000 to 0x400000FF, compared as signed 32-bit
 * numbers with both bounds (a word with bit 31 set is never an event).
 */
#define EVENT_ID_FIRST 0x40000000u /**< first event identifier */
#define EVENT_ID_LAST 0x400000FFu  /**< last event identifier */
/** Controller state changed: payload byte 1 is a CONTROLLER_STATE_ code. */
#define EVENT_CONTROLLER_STATE 0x40000000u
/** Bit rate set: payload bytes 0..3 the bit-rate value, len its byte count. */
#define EVENT_BITRATE 0x40000001u
/** Error frame seen: payload byte 1 the error capture byte (ERROR_TYPE_SHIFT,
 * ERROR_DIRECTION_RX, segment), bytes 2 and 3 the receive and transmit error
 * counters. */
#define EVENT_CAN_ERROR 0x40000002u
/** Bus load: payload the cumulative bit count on the bus (64-bit,
 * little-endian); canFormatEvent turns two of them into a load in percent. */
#define EVENT_BUSLOAD 0x40000003u
/** First identifier of the events an application or plug-in defines. */
#define EVENT_USER_FIRST 0x40000080u
/** Non-zero when id is an event identifier. */
#define QELVA_IS_EVENT_ID(id)                                                                      \
    ((int32_t)(id) >= (int32_t)EVENT_ID_FIRST && (int32_t)(id) <= (int32_t)EVENT_ID_LAST)

/** @name Controller state codes (payload byte 1 of EVENT_CONTROLLER_STATE) */
/** @{ */
/** Controller state codes (payload byte 1 of EVENT_CONTROLLER_STATE) */
#define CONTROLLER_STATE_OK 0x00u
#define CONTROLLER_STATE_WARN 0x40u
#define CONTROLLER_STATE_ERROR_PASSIVE 0x80u
#define CONTROLLER_STATE_BUS_OFF 0xC0u
/** @} */

/** @name Bit-rate values (payload bytes 0..3 of EVENT_BITRATE, canSetBaudrate) */
/** @{ */
/** Bit-rate values (payload bytes 0..3 of EVENT_BITRATE, canSetBaudrate) */
#define NO_BAUDRATE 0x7FFFFFFFu
#define AUTOBAUD 0x00FFFFFEu
#define LOM_FLAG 0x40000000u /**< listen-only mode: the controller does not send */
/** @} */

/** @name Error capture byte (payload byte 1 of EVENT_CAN_ERROR) and frame selector */
/** @{ */
/** Error capture byte (payload byte 1 of EVENT_CAN_ERROR) and frame selector */
#define ERROR_TYPE_SHIFT 6
#define ERROR_TYPE_BIT 0u
#define ERROR_TYPE_FORM 1u
#define ERROR_TYPE_STUFF 2u
#define ERROR_TYPE_OTHER 3u
#define ERROR_DIRECTION_RX 0x20u
#define ERROR_SEGMENT_MASK 0x1Fu
#define FRAME_SELECT_REMOTE_DATA 0x100u /**< canFormatFrame: remote frames carry data */
/** @} */

/** @name Segment codes of the error capture byte */
/** @{ */
/** Segment codes of the error capture byte */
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
/** @} */

/* ------------------------------------------------------------------------ */
/* Control commands of canIoctl                                             */
/* ------------------------------------------------------------------------ */

/**
 * Commands 1 to 65 are the driver's; the library fixes only their control
 * code, buffers and reply length. The numbered names below are all valid
 * numbers; the named ones are those whose argument the library itself
 * builds or reads.
 */
/** Argument: a 32-bit value, sent to the driver as {0xFFFFFFFF, value}. */
#define QELVA_CMD_SET_FILTER_MASK_A 11u
/** Argument: a 32-bit value, sent to the driver as {value, 0xFFFFFFFF}. */
#define QELVA_CMD_SET_FILTER_MASK_B 12u
#define QELVA_CMD_BUS_REQUEST 24u         /**< with argument: 80-byte reply; null: no buffers */
#define QELVA_CMD_GET_DEVICE_HANDLE 27u   /**< stores the device object handle as a 32-bit value */
#define QELVA_CMD_GET_INFO 29u            /**< argument: QelvaInfoRecord, prepared, then replaced */
#define QELVA_CMD_SEND_EXTENDED 0x8001u   /**< driver's extended send */
#define QELVA_CMD_SET_BAUDRATE 0x8003u    /**< canSetBaudrate: in 4 */
#define QELVA_CMD_GET_BAUDRATE 0x8004u    /**< canGetBaudrate: out 4 */
#define QELVA_CMD_ID_ADD_DELETE 0x8005u   /**< canIdAdd, canIdDelete: in 8 (pair) */
#define QELVA_CMD_DRIVER_STATUS 0x8006u   /**< raw DriverStatusReply: in/out 40 */
#define QELVA_CMD_SET_QUEUE_SIZES 0x8007u /**< 32-bit value: low half tx, high half rx */
#define QELVA_CMD_SEND_ONE 0x8008u        /**< one FrameRecord, no busy rule */
#define QELVA_CMD_ID_REGION 0x800Fu       /**< canIdRegionAdd, canIdRegionDelete: in 8 (pair) */
#define QELVA_CMD_SET_BAUDRATE_X 0x8023u  /**< canSetBaudrateX: in 24 */
#define QELVA_CMD_GET_BAUDRATE_X 0x8024u  /**< canGetBaudrateX: out 24 */

/** Bit 31 of the identifier words handed to QELVA_CMD_ID_ADD_DELETE and
 * QELVA_CMD_ID_REGION marks a delete. */
#define QELVA_ID_DELETE_FLAG 0x80000000u

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

struct _OVERLAPPED;
/** The platform's overlapped record (OVERLAPPED in <windows.h>). */
typedef struct _OVERLAPPED QelvaOverlapped;

/**
 * FrameRecord, 16 bytes: a classic CAN frame or a controller event.
 *
 * | offset | size | field | meaning |
 * |---:|---:|---|---|
 * | 0 | 4 | id | 11-bit identifier in bits 10..0, or with EXTENDED_ID_FLAG a 29-bit identifier in
 * bits 28..0; or an event identifier (EVENT_ID_FIRST..EVENT_ID_LAST) | | 4 | 1 | len | bits 3..0
 * the data length code (codes 9..15 carry 8 bytes), bit 4 REMOTE_FLAG; for EVENT_BITRATE the number
 * of payload bytes | | 5 | 3 | flags | the driver's bytes, carried unchanged | | 8 | 8 | data |
 * data byte n at offset 8 + n, or an event's payload |
 */
typedef struct FrameRecord {
    uint32_t id;      /**< identifier word (EXTENDED_ID_FLAG, or an event identifier) */
    uint8_t len;      /**< data length code in bits 3..0, REMOTE_FLAG in bit 4 */
    uint8_t flags[3]; /**< the driver's bytes, carried unchanged */
    uint8_t data[8];  /**< data bytes, or an event's payload */
} FrameRecord;

/**
 * FrameRecordT, 24 bytes: a frame with its receive or transmit timestamp.
 * The first 16 bytes are laid out exactly as a FrameRecord, so a FrameRecordT
 * may be handed to canFormatEvent and canFormatFrame.
 *
 * | offset | size | field | meaning |
 * |---:|---:|---|---|
 * | 0 | 16 | id, len, flags, data | as in FrameRecord |
 * | 16 | 4 | timestampLow | low 32 bits of the timestamp: ticks of the device's timestamp clock, 0
 * when the device gave none | | 20 | 4 | timestampHigh | high 32 bits of the timestamp |
 */
typedef struct FrameRecordT {
    uint32_t id;            /**< identifier word, as in FrameRecord */
    uint8_t len;            /**< length byte, as in FrameRecord */
    uint8_t flags[3];       /**< the driver's bytes, carried unchanged */
    uint8_t data[8];        /**< data bytes, or an event's payload */
    uint32_t timestampLow;  /**< timestamp, low 32 bits (ticks; 0: none) */
    uint32_t timestampHigh; /**< timestamp, high 32 bits */
} FrameRecordT;

/** @name Flags of a FrameRecordX */
/** @{ */
/** Flags of a FrameRecordX */
#define FRAMEX_FLAG_EXTENDED_LENGTH 0x01u /**< frame uses the extended data length */
#define FRAMEX_FLAG_BITRATE_SWITCH 0x02u  /**< data phase at the data bit rate */
#define FRAMEX_FLAG_ERROR_PASSIVE 0x04u   /**< sender was error passive */
/** @} */
/**
 * FrameRecordX, 80 bytes: a frame with an extended data length of up to 64
 * bytes.
 *
 * | offset | size | field | meaning |
 * |---:|---:|---|---|
 * | 0 | 4 | id | as in FrameRecord |
 * | 4 | 1 | len | bits 3..0 the data length code (see the table below), bit 4 REMOTE_FLAG |
 * | 5 | 1 | flags | FRAMEX_FLAG_EXTENDED_LENGTH, FRAMEX_FLAG_BITRATE_SWITCH,
 * FRAMEX_FLAG_ERROR_PASSIVE | | 6 | 2 | reserved | zero | | 8 | 4 | timestampLow | low 32 bits of
 * the timestamp, as in FrameRecordT | | 12 | 4 | timestampHigh | high 32 bits of the timestamp | |
 * 16 | 64 | data | data byte n at offset 16 + n |
 *
 * Data length code and data bytes: codes 0 to 8 carry as many bytes in every
 * record; codes 9 to 15 carry 8 bytes in a FrameRecord and a FrameRecordT, and
 * in a FrameRecordX with FRAMEX_FLAG_EXTENDED_LENGTH:
 *
 * | code | 0..8 | 9 | 10 | 11 | 12 | 13 | 14 | 15 |
 * |---|---|---:|---:|---:|---:|---:|---:|---:|
 * | bytes | 0..8 | 12 | 16 | 20 | 24 | 32 | 48 | 64 |
 */
typedef struct FrameRecordX {
    uint32_t id;            /**< identifier word, as in FrameRecord */
    uint8_t len;            /**< data length code in bits 3..0, REMOTE_FLAG in bit 4 */
    uint8_t flags;          /**< FRAMEX_FLAG_ bits */
    uint8_t reserved[2];    /**< zero */
    uint32_t timestampLow;  /**< timestamp, low 32 bits (ticks; 0: none) */
    uint32_t timestampHigh; /**< timestamp, high 32 bits */
    uint8_t data[64];       /**< data bytes */
} FrameRecordX;

/**
 * StatusRecord, 28 bytes, filled by canStatus. The library gives meaning to
 * driverVersion and libraryVersion only; the other fields are the driver's.
 */
typedef struct StatusRecord {
    uint16_t replyWordA;     /**< the driver's (the virtual bus: frames waiting to be read) */
    uint16_t replyWordB;     /**< the driver's */
    uint16_t driverVersion;  /**< version of the driver or plug-in, as 0xMmpp */
    uint16_t libraryVersion; /**< LIBRARY_VERSION, written by canStatus on every result */
    uint32_t replyComposite; /**< the driver's (the virtual bus: frames dropped so far) */
    uint8_t replyBytes[14];  /**< the driver's */
    uint16_t replyWordC;     /**< the driver's */
} StatusRecord;

/**
 * DriverStatusReply, 40 bytes: request and reply of the driver's status
 * query, handed unconverted to the caller by QELVA_CMD_DRIVER_STATUS. A
 * request carries 0 at offset 0 and 4 at offset 4, zero elsewhere.
 */
typedef struct DriverStatusReply {
    uint32_t request0;      /**< request: 0 */
    uint32_t request4;      /**< request: 4 */
    uint16_t driverVersion; /**< reply: the driver's version */
    uint16_t replyWordB;    /**< reply: StatusRecord.replyWordB */
    uint16_t replyWordA;    /**< reply: StatusRecord.replyWordA */
    uint16_t compositeLow;  /**< reply: low 16 bits of StatusRecord.replyComposite */
    uint8_t replyBytes[14]; /**< reply: StatusRecord.replyBytes */
    uint16_t replyWordC;    /**< reply: StatusRecord.replyWordC */
    uint8_t compositeHigh;  /**< reply: bits 31..24 of StatusRecord.replyComposite */
    uint8_t tail[7];        /**< reply: the driver's */
} DriverStatusReply;

/**
 * QelvaBaudrateX, 24 bytes: the argument of canSetBaudrateX and
 * canGetBaudrateX, interpreted by the driver.
 */
typedef struct QelvaBaudrateX {
    uint32_t mode;            /**< bit-rate mode; 0 classic, 1 with data phase */
    uint32_t arbitrationRate; /**< bit-rate value of the arbitration phase */
    uint32_t dataRate;        /**< bit-rate value of the data phase */
    uint32_t reserved[3];     /**< zero */
} QelvaBaudrateX;

#define QELVA_BUILD_TEXT_SIZE 64 /**< bytes of QelvaInfoRecord.buildText */
/** QelvaInfoRecord, 256 bytes: the argument of QELVA_CMD_GET_INFO (in and
 * out): the library writes its version and build text, then the driver
 * replaces the record with its answer. */
typedef struct QelvaInfoRecord {
    uint8_t head[6];                       /**< the driver's */
    uint16_t libraryVersion;               /**< LIBRARY_VERSION */
    uint8_t middle[140];                   /**< the driver's */
    char buildText[QELVA_BUILD_TEXT_SIZE]; /**< the library's build, NUL-terminated */
    uint8_t tail[44];                      /**< the driver's */
} QelvaInfoRecord;

/**
 * EventFormatState, owned by the caller of canFormatEvent; carries the
 * bus-load history between calls. Set ts before each call; set ts_last to 0
 * to start a new bus-load sequence.
 */
typedef struct EventFormatState {
    uint64_t ts;        /**< timestamp of the event being formatted, 0: none */
    uint64_t ts_freq;   /**< timestamp ticks per second */
    uint32_t baudrate;  /**< numerical bit rate in bits per second */
    uint32_t gap;       /**< padding, zero */
    uint64_t ts_last;   /**< timestamp of the previous bus-load event, 0: none */
    uint64_t bits_last; /**< bit count of the previous bus-load event */
    /** Type of the controller that produced the events; CAN error events are
     * decoded for types 0 and 6 only. */
    uint8_t controller_type;
    uint8_t reserved[7]; /**< zero */
} EventFormatState;

#define FRAME_FIELD_POSITIONS 18 /**< entries of FrameBitImage.fieldPos */
/** FrameBitImage, 64 bytes, filled by canFormatFrame (out): the frame as it
 * goes on the bus, bit k of a stream being bit (k mod 8) of byte (k div 8),
 * 1 recessive and 0 dominant. */
typedef struct FrameBitImage {
    uint8_t bitStream[20];                   /**< the bits on the bus, stuff bits included */
    uint8_t stuffMask[20];                   /**< 1 where bitStream holds a stuff bit */
    uint16_t crc;                            /**< the frame's 15-bit CRC */
    uint8_t bitCount;                        /**< bits in bitStream */
    uint8_t fieldPos[FRAME_FIELD_POSITIONS]; /**< bit position at which each field starts */
    uint8_t reserved[3];                     /**< zero */
} FrameBitImage;

/* ------------------------------------------------------------------------ */
/* Handle block and backend table: the interface to plug-in libraries       */
/* ------------------------------------------------------------------------ */

struct BackendOps;

/**
 * HandleBlock: one per open handle; the handle is its address. 28 bytes on
 * 32-bit targets (offsets 0, 4, 8, 12, 16, 20, 24), 48 on 64-bit ones
 * (offsets 0, 8, 16, 24, 28, 32, 40). A plug-in has exactly these bytes.
 *
 * What a plug-in sees: its entry function gets the block with signature and
 * refCount set, ops and deviceHandle as the failed device open left them,
 * hostTag 128, reserved and pluginExtension zero. To take the handle it sets
 * ops and pluginExtension; it must not touch signature or refCount, and the
 * block stays the library's, which frees it when refCount reaches 0.
 */
typedef struct HandleBlock {
    volatile uint32_t signature;  /**< HANDLE_MAGIC while open, 0 once closing */
    const struct BackendOps *ops; /**< table every call dispatches to */
    void *deviceHandle;           /**< device backend's device object */
    uint32_t hostTag;             /**< 128 before each plug-in entry call */
    uint32_t reserved;            /**< zero, never touched */
    void *pluginExtension;        /**< plug-in's record, first word PLUGIN_MAGIC */
    volatile int32_t refCount;    /**< 1 opening reference + calls in progress */
} HandleBlock;

/** @name Backend operations
 * The operations of a BackendOps table. Every one is cdecl, takes the handle
 * block first and returns a QelvaResult; the library has already tested the
 * handle and a non-null count, and holds a reference to the block for the
 * duration of the call. A count is in and out: on entry the records in the
 * buffer, on return the records moved. Operations of one handle may be called
 * on several threads at once. */
/** @{ */
/** Slot 0, close: release what the backend holds for the block; called
 * once, by canClose (the block is freed later by the library). */
typedef QelvaResult(QELVA_CDECL *BackendCloseFn)(HandleBlock *block);
/** The overlapped-result slots 1, 12 and 17: collect a request started
 * with a caller's overlapped record; wait non-zero blocks until it ends. */
typedef QelvaResult(QELVA_CDECL *BackendOverlappedResultFn)(HandleBlock *block,
                                                            QelvaOverlapped *overlapped,
                                                            int32_t *count, uint32_t wait);
/** Take and send (slots 2 and 4): move records without an overlapped record. */
typedef QelvaResult(QELVA_CDECL *BackendTakeFn)(HandleBlock *block, FrameRecord *buffer,
                                                int32_t *count);
/** Read and write (slots 3 and 5): move records, on the caller's overlapped
 * record when one is given. */
typedef QelvaResult(QELVA_CDECL *BackendReadFn)(HandleBlock *block, FrameRecord *buffer,
                                                int32_t *count, QelvaOverlapped *overlapped);
/** Slot 6, status: fill the StatusRecord (the library then sets its
 * libraryVersion). */
typedef QelvaResult(QELVA_CDECL *BackendStatusFn)(HandleBlock *block, StatusRecord *status);
/** Slot 7, ioctl: a control command with its argument, unchecked; also
 * reached by the bit-rate and identifier-filter functions. */
typedef QelvaResult(QELVA_CDECL *BackendIoctlFn)(HandleBlock *block, uint32_t command,
                                                 void *argument);
/** takeT and sendT (slots 8 and 10), with FrameRecordT records. */
typedef QelvaResult(QELVA_CDECL *BackendTakeTFn)(HandleBlock *block, FrameRecordT *buffer,
                                                 int32_t *count);
/** readT and writeT (slots 9 and 11), with FrameRecordT records. */
typedef QelvaResult(QELVA_CDECL *BackendReadTFn)(HandleBlock *block, FrameRecordT *buffer,
                                                 int32_t *count, QelvaOverlapped *overlapped);
/** takeX and sendX (slots 13 and 15), with FrameRecordX records. */
typedef QelvaResult(QELVA_CDECL *BackendTakeXFn)(HandleBlock *block, FrameRecordX *buffer,
                                                 int32_t *count);
/** readX and writeX (slots 14 and 16), with FrameRecordX records. */
typedef QelvaResult(QELVA_CDECL *BackendReadXFn)(HandleBlock *block, FrameRecordX *buffer,
                                                 int32_t *count, QelvaOverlapped *overlapped);
/** @} */

/**
 * BackendOps: 18 slots in this order. Slots 0 and 2 to 7 must be filled;
 * the others may be null, and the entry points then answer
 * QELVA_NOT_IMPLEMENTED without calling anything.
 */
typedef struct BackendOps {
    BackendCloseFn close;                           /**<  0 */
    BackendOverlappedResultFn getOverlappedResult;  /**<  1, may be null */
    BackendTakeFn take;                             /**<  2 */
    BackendReadFn read;                             /**<  3 */
    BackendTakeFn send;                             /**<  4 */
    BackendReadFn write;                            /**<  5 */
    BackendStatusFn status;                         /**<  6 */
    BackendIoctlFn ioctl;                           /**<  7 */
    BackendTakeTFn takeT;                           /**<  8, may be null */
    BackendReadTFn readT;                           /**<  9, may be null */
    BackendTakeTFn sendT;                           /**< 10, may be null */
    BackendReadTFn writeT;                          /**< 11, may be null */
    BackendOverlappedResultFn getOverlappedResultT; /**< 12, may be null */
    BackendTakeXFn takeX;                           /**< 13, may be null */
    BackendReadXFn readX;                           /**< 14, may be null */
    BackendTakeXFn sendX;                           /**< 15, may be null */
    BackendReadXFn writeX;                          /**< 16, may be null */
    BackendOverlappedResultFn getOverlappedResultX; /**< 17, may be null */
} BackendOps;

/**
 * PluginEntry: the function a plug-in library exports under the name of its
 * "Entry" registry value. Called with the six values of canOpen and the
 * handle block being opened; returns 0 when the plug-in has taken the handle,
 * after setting ops to its own table and pluginExtension to a record whose
 * first 32-bit word is PLUGIN_MAGIC. A nonzero result refuses the net: the
 * plug-in must then have released what it set up, since it gets no later
 * call for this block. Called on the thread of canOpen, under a fault guard
 * (a fault inside counts as a refusal with 2); calls for different blocks
 * may run on several threads at once.
 */
typedef QelvaResult(QELVA_CDECL *PluginEntry)(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                              uint32_t rxQueueSize, uint32_t txTimeout,
                                              uint32_t rxTimeout, HandleBlock *block);

/* ------------------------------------------------------------------------ */
/* Exported functions                                                       */
/* ------------------------------------------------------------------------ */

/**
 * Opens a logical CAN net and gives a handle to it.
 *
 * The net goes first to the device backend (the kernel driver's device object
 * for the net); when the driver has none and plug-ins are configured, it is
 * offered to the plug-ins that serve it, in registry order, and the first to
 * accept serves the handle. The library gives no meaning to mode, the queue
 * sizes and the timeouts: it hands them unchanged to that backend (the device
 * backend sends them to the driver in three setup requests).
 *
 * @param net         logical net, 0 to 255.
 * @param mode        mode flags of the backend (for example the virtual bus's
 *                    own-reception and listen-only bits).
 * @param txQueueSize transmit queue size, in frames.
 * @param rxQueueSize receive queue size, in frames.
 * @param txTimeout   transmit timeout of canWrite, in milliseconds.
 * @param rxTimeout   receive timeout of canRead, in milliseconds
 *                    (0xFFFFFFFF: wait without limit).
 * @param handleOut   out: the new handle, or QELVA_INVALID_HANDLE_VALUE when
 *                    the open failed.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for a null handleOut or a net above 255
 * (handleOut not written); QELVA_NET_NOT_FOUND (2) when neither a device nor a plug-in serves the
 * net (set QELVA_TRACE=1 to see why, see the main page); QELVA_INVALID_DRIVER for a driver older
 * than MIN_DRIVER_VERSION or a plug-in that broke the entry contract; 1450 (the system's
 * ERROR_NO_SYSTEM_RESOURCES) when memory ran out; otherwise the backend's reason. A failed open
 * leaves its raw reason as the thread's last error.
 */
QELVA_API QelvaResult QELVA_CDECL canOpen(uint32_t net, uint32_t mode, uint32_t txQueueSize,
                                          uint32_t rxQueueSize, uint32_t txTimeout,
                                          uint32_t rxTimeout, QelvaHandle *handleOut);
/**
 * Closes a handle: new calls on it give 6 at once, the backend's close runs,
 * and calls still in progress on other threads finish first (the last one
 * frees the handle).
 * @param handle a handle from canOpen.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_HANDLE (6) for a null or already closed handle; the
 * backend's failure of its close (the handle then stays refused, and is not freed).
 */
QELVA_API QelvaResult QELVA_CDECL canClose(QelvaHandle handle);
/**
 * Sets the bit rate (command QELVA_CMD_SET_BAUDRATE).
 * @param handle   an open handle.
 * @param baudrate the bit rate in bits per second (for example 500000), or
 *                 NO_BAUDRATE, AUTOBAUD, optionally with LOM_FLAG.
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canSetBaudrate(QelvaHandle handle, uint32_t baudrate);
/**
 * Reads the bit rate (command QELVA_CMD_GET_BAUDRATE).
 * @param handle   an open handle.
 * @param baudrate out: the bit-rate value, as canSetBaudrate takes it.
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canGetBaudrate(QelvaHandle handle, uint32_t *baudrate);
/**
 * Sets the arbitration and data bit rates of the extended data length
 * (command QELVA_CMD_SET_BAUDRATE_X).
 * @param handle   an open handle.
 * @param baudrate in: the rates.
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canSetBaudrateX(QelvaHandle handle, QelvaBaudrateX *baudrate);
/**
 * Reads the extended bit rates (command QELVA_CMD_GET_BAUDRATE_X).
 * @param handle   an open handle.
 * @param baudrate out: the rates.
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canGetBaudrateX(QelvaHandle handle, QelvaBaudrateX *baudrate);
/**
 * Lets one identifier through the handle's receive filter. A new handle
 * admits nothing: take and read then give QELVA_NO_ID_ENABLED.
 * @param handle an open handle.
 * @param id     an 11-bit identifier, a 29-bit one with EXTENDED_ID_FLAG, or
 *               an event identifier.
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result
 * (QELVA_ID_ALREADY_ENABLED, ...).
 */
QELVA_API QelvaResult QELVA_CDECL canIdAdd(QelvaHandle handle, uint32_t id);
/**
 * Takes one identifier out of the receive filter.
 * @param handle an open handle.
 * @param id     as for canIdAdd.
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result
 * (QELVA_ID_NOT_ENABLED, ...).
 */
QELVA_API QelvaResult QELVA_CDECL canIdDelete(QelvaHandle handle, uint32_t id);
/**
 * Lets a run of consecutive identifiers through the receive filter.
 * @param handle  an open handle.
 * @param firstId the first identifier, as for canIdAdd.
 * @param count   in: the number of identifiers; out: the number the backend
 *                admitted (0 on failure).
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canIdRegionAdd(QelvaHandle handle, uint32_t firstId,
                                                 uint32_t *count);
/**
 * Takes a run of consecutive identifiers out of the receive filter.
 * @param handle  an open handle.
 * @param firstId the first identifier.
 * @param count   in: the number of identifiers; out: the number removed (0 on
 *                failure).
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canIdRegionDelete(QelvaHandle handle, uint32_t firstId,
                                                    uint32_t *count);
/**
 * Collects a canRead or canWrite started with an overlapped record.
 * @param handle     the handle the request was started on.
 * @param overlapped the request's record.
 * @param count      out: the records moved (0 until it has completed).
 * @param wait       non-zero: wait for the request to end; 0: answer at once.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for a null count; QELVA_INVALID_HANDLE
 * (6) (count set to 0); QELVA_NOT_IMPLEMENTED (1) when the backend has no overlapped requests;
 * QELVA_IO_INCOMPLETE (996) while it runs and wait is 0; otherwise the request's failure.
 */
QELVA_API QelvaResult QELVA_CDECL canGetOverlappedResult(QelvaHandle handle,
                                                         QelvaOverlapped *overlapped,
                                                         int32_t *count, uint32_t wait);
/** As canGetOverlappedResult, for a canReadT or canWriteT (counts in
 * FrameRecordT records); 1 when the backend lacks the T form. */
QELVA_API QelvaResult QELVA_CDECL canGetOverlappedResultT(QelvaHandle handle,
                                                          QelvaOverlapped *overlapped,
                                                          int32_t *count, uint32_t wait);
/** As canGetOverlappedResult, for a canReadX or canWriteX (counts in
 * FrameRecordX records); 1 when the backend lacks the X form. */
QELVA_API QelvaResult QELVA_CDECL canGetOverlappedResultX(QelvaHandle handle,
                                                          QelvaOverlapped *overlapped,
                                                          int32_t *count, uint32_t wait);
/**
 * Takes the frames and events already received, without waiting.
 * Take differs from read in that it never waits: with nothing received it
 * returns 0 with a count of 0.
 * @param handle an open handle.
 * @param buffer room for count records.
 * @param count  in: the records buffer holds; out: the records taken.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for a null count; QELVA_INVALID_HANDLE
 * (6); QELVA_NO_ID_ENABLED when the filter admits nothing; QELVA_MESSAGE_LOST once after frames
 * were dropped for a full receive queue; otherwise the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canTake(QelvaHandle handle, FrameRecord *buffer, int32_t *count);
/**
 * Reads received frames and events, waiting up to the receive timeout of
 * canOpen for the first one.
 * @param handle     an open handle.
 * @param buffer     room for count records; with an overlapped record it
 *                   must stay valid until the request is collected.
 * @param count      in: the records buffer holds; out: the records read.
 * @param overlapped null: wait on the calling thread; otherwise the caller's
 *                   record (with a manual-reset event), the call returns 997
 *                   (QELVA_IO_PENDING) and canGetOverlappedResult collects it.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for a null count; QELVA_INVALID_HANDLE
 * (6); QELVA_RX_TIMEOUT when nothing came in time; QELVA_NO_ID_ENABLED, QELVA_MESSAGE_LOST as for
 * canTake; otherwise the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canRead(QelvaHandle handle, FrameRecord *buffer, int32_t *count,
                                          QelvaOverlapped *overlapped);
/**
 * Hands frames to the transmit queue without waiting for them to be sent.
 * @param handle an open handle.
 * @param buffer count records to send.
 * @param count  in: the records in buffer; out: the records accepted.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for a null count; QELVA_INVALID_HANDLE
 * (6); QELVA_CONTR_BUSY when none could be accepted; otherwise the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canSend(QelvaHandle handle, FrameRecord *buffer, int32_t *count);
/**
 * Sends frames, waiting up to the transmit timeout of canOpen.
 * @param handle     an open handle.
 * @param buffer     count records to send; with an overlapped record it must
 *                   stay valid until the request is collected.
 * @param count      in: the records in buffer; out: the records sent.
 * @param overlapped null: wait on the calling thread; otherwise as for canRead.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87); QELVA_INVALID_HANDLE (6);
 * QELVA_TX_TIMEOUT; QELVA_CONTR_BUSY when nothing was sent; QELVA_IO_PENDING (997) for a request
 * left running on the caller's record; otherwise the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canWrite(QelvaHandle handle, FrameRecord *buffer, int32_t *count,
                                           QelvaOverlapped *overlapped);
/**
 * Sends one event record (through the send operation).
 * @param handle an open handle.
 * @param event  in: a record whose id is an event identifier.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for a null record or an id outside the
 * event range (before the handle is tested); QELVA_INVALID_HANDLE (6); otherwise the backend's
 * result.
 */
QELVA_API QelvaResult QELVA_CDECL canSendEvent(QelvaHandle handle, FrameRecord *event);
/**
 * Reads one record and requires it to be an event.
 * @param handle     an open handle.
 * @param event      out: the record.
 * @param overlapped null, or the caller's record as for canRead.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_HANDLE (6) also when, without an overlapped record, the
 * record read is not an event; otherwise as canRead with a count of 1.
 */
QELVA_API QelvaResult QELVA_CDECL canReadEvent(QelvaHandle handle, FrameRecord *event,
                                               QelvaOverlapped *overlapped);
/**
 * Queries the status of the net behind the handle.
 * @param handle an open handle.
 * @param status out: the backend's status; libraryVersion is set to
 *               LIBRARY_VERSION whatever the result.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for a null record; QELVA_INVALID_HANDLE
 * (6); otherwise the backend's result.
 */
QELVA_API QelvaResult QELVA_CDECL canStatus(QelvaHandle handle, StatusRecord *status);
/**
 * Issues a control command (QELVA_CMD_ numbers, or a plug-in's own, for
 * example the virtual bus's) with its argument, unchanged and unchecked.
 * @param handle   an open handle.
 * @param command  the command number.
 * @param argument the command's argument record (in, out or both, as the
 *                 command says), or null where the command takes none.
 * @return QELVA_SUCCESS (0), QELVA_INVALID_HANDLE (6), or the backend's result (the device backend:
 * QELVA_INVALID_PARAMETER (87) for a command it does not know, or a null argument where the command
 * needs one).
 */
QELVA_API QelvaResult QELVA_CDECL canIoctl(QelvaHandle handle, uint32_t command, void *argument);
/** As canTake, with timestamps: FrameRecordT records. Gives 1 (QELVA_NOT_IMPLEMENTED)
 * when the handle's backend lacks this form. */
QELVA_API QelvaResult QELVA_CDECL canTakeT(QelvaHandle handle, FrameRecordT *buffer,
                                           int32_t *count);
/** As canRead, with timestamps: FrameRecordT records. Gives 1 (QELVA_NOT_IMPLEMENTED)
 * when the handle's backend lacks this form. */
QELVA_API QelvaResult QELVA_CDECL canReadT(QelvaHandle handle, FrameRecordT *buffer, int32_t *count,
                                           QelvaOverlapped *overlapped);
/** As canSend, with timestamps: FrameRecordT records. Gives 1 (QELVA_NOT_IMPLEMENTED)
 * when the handle's backend lacks this form. */
QELVA_API QelvaResult QELVA_CDECL canSendT(QelvaHandle handle, FrameRecordT *buffer,
                                           int32_t *count);
/** As canWrite, with timestamps: FrameRecordT records. Gives 1 (QELVA_NOT_IMPLEMENTED)
 * when the handle's backend lacks this form. */
QELVA_API QelvaResult QELVA_CDECL canWriteT(QelvaHandle handle, FrameRecordT *buffer,
                                            int32_t *count, QelvaOverlapped *overlapped);
/** As canTake, with the extended data length: FrameRecordX records. Gives 1 (QELVA_NOT_IMPLEMENTED)
 * when the handle's backend lacks this form. */
QELVA_API QelvaResult QELVA_CDECL canTakeX(QelvaHandle handle, FrameRecordX *buffer,
                                           int32_t *count);
/** As canRead, with the extended data length: FrameRecordX records. Gives 1 (QELVA_NOT_IMPLEMENTED)
 * when the handle's backend lacks this form. */
QELVA_API QelvaResult QELVA_CDECL canReadX(QelvaHandle handle, FrameRecordX *buffer, int32_t *count,
                                           QelvaOverlapped *overlapped);
/** As canSend, with the extended data length: FrameRecordX records. Gives 1 (QELVA_NOT_IMPLEMENTED)
 * when the handle's backend lacks this form. */
QELVA_API QelvaResult QELVA_CDECL canSendX(QelvaHandle handle, FrameRecordX *buffer,
                                           int32_t *count);
/** As canWrite, with the extended data length: FrameRecordX records. Gives 1
 * (QELVA_NOT_IMPLEMENTED) when the handle's backend lacks this form. */
QELVA_API QelvaResult QELVA_CDECL canWriteX(QelvaHandle handle, FrameRecordX *buffer,
                                            int32_t *count, QelvaOverlapped *overlapped);
/**
 * Writes the name or the description of a result code. Needs no device.
 * @param error      any 32-bit code; one outside the catalogue gets the text
 *                   of QELVA_UNKNOWN.
 * @param type       QELVA_TEXT_DESCRIPTION or QELVA_TEXT_NAME.
 * @param buffer     out: the text, NUL-terminated, cut to bufferSize - 1.
 * @param bufferSize bytes of buffer.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for another type, a null buffer or a size
 * of 0; QELVA_INVALID_PARAMETER (87) with the fault's code (EXCEPTION_ACCESS_VIOLATION, 0xC0000005)
 * as the thread's last error when the buffer cannot be written.
 */
QELVA_API QelvaResult QELVA_CDECL canFormatError(QelvaResult error, uint32_t type, char *buffer,
                                                 uint32_t bufferSize);
/**
 * Writes one line describing an event; for EVENT_BUSLOAD the load in percent
 * since the previous bus-load event of the same state. Needs no device.
 * @param event      in: an event record.
 * @param state      in and out: the caller's bus-load history (see
 *                   EventFormatState); one per event stream.
 * @param buffer     out: the text, NUL-terminated, cut to bufferSize - 1.
 * @param bufferSize bytes of buffer.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) for a null event, state or buffer or a
 * size of 0 (nothing written); QELVA_INVALID_PARAMETER (87) with an explanatory text for a CAN
 * error event of a controller type other than 0 or 6, or a bus-load event without timestamp,
 * timestamp frequency or bit rate in the state; QELVA_INVALID_PARAMETER (87) with the fault's code
 * as the thread's last error when memory faults.
 */
QELVA_API QelvaResult QELVA_CDECL canFormatEvent(const FrameRecord *event, EventFormatState *state,
                                                 char *buffer, uint32_t bufferSize);
/**
 * Computes the bit-level picture of a frame on the bus: stuff bits, CRC and
 * field positions, optionally with an injected error. Needs no device.
 * @param frame    in: a frame record (a FrameRecordT's first 16 bytes will do).
 * @param image    out: the picture.
 * @param selector error to inject (the error capture byte's type and segment)
 *                 and FRAME_SELECT_REMOTE_DATA; 0 for the frame as sent.
 * @return QELVA_SUCCESS (0); QELVA_INVALID_PARAMETER (87) with the fault's code as the thread's
 * last error for a null or unreadable frame or a null or unwritable image.
 */
QELVA_API QelvaResult QELVA_CDECL canFormatFrame(const FrameRecord *frame, FrameBitImage *image,
                                                 uint32_t selector);

/** @name Pointer types of the 32-bit DLL's stdcall aliases
 * __canOpen@28, __canClose@4, __canRead@16 and __canFormatError@16, as
 * GetProcAddress gives them; they behave as the plain functions. */
/** @{ */
/** Type of __canOpen@28. */
typedef QelvaResult(QELVA_STDCALL *canOpenStdcall)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                   uint32_t, QelvaHandle *);
typedef QelvaResult(QELVA_STDCALL *canCloseStdcall)(QelvaHandle);
typedef QelvaResult(QELVA_STDCALL *canReadStdcall)(QelvaHandle, FrameRecord *, int32_t *,
                                                   QelvaOverlapped *);
typedef QelvaResult(QELVA_STDCALL *canFormatErrorStdcall)(QelvaResult, uint32_t, char *, uint32_t);
/** @} */

/* ------------------------------------------------------------------------ */
/* Layout checks                                                            */
/* ------------------------------------------------------------------------ */

/** @cond */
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
/** @endcond */

#ifdef __cplusplus
}
#endif

#endif /**< QELVA_H */
