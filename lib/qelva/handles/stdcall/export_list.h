// The exported functions, once, as data: name, bytes of arguments, parameter
// list and argument list. The stdcall aliases are generated from it, and a
// test holds it against exports.txt, from which the export file is made.
#pragma once

#include "qelva.h"

// clang-format off
#define QELVA_EXPORTED_FUNCTIONS(X)                                                                \
    X(canOpen, 28,                                                                                 \
      (uint32_t net, uint32_t mode, uint32_t txQueueSize, uint32_t rxQueueSize,                    \
       uint32_t txTimeout, uint32_t rxTimeout, QelvaHandle *handleOut),                            \
      (net, mode, txQueueSize, rxQueueSize, txTimeout, rxTimeout, handleOut))                      \
    X(canClose, 4, (QelvaHandle handle), (handle))                                                 \
    X(canSetBaudrate, 8, (QelvaHandle handle, uint32_t baudrate), (handle, baudrate))              \
    X(canGetBaudrate, 8, (QelvaHandle handle, uint32_t *baudrate), (handle, baudrate))             \
    X(canSetBaudrateX, 8, (QelvaHandle handle, QelvaBaudrateX *baudrate), (handle, baudrate))      \
    X(canGetBaudrateX, 8, (QelvaHandle handle, QelvaBaudrateX *baudrate), (handle, baudrate))      \
    X(canIdAdd, 8, (QelvaHandle handle, uint32_t id), (handle, id))                                \
    X(canIdDelete, 8, (QelvaHandle handle, uint32_t id), (handle, id))                             \
    X(canIdRegionAdd, 12, (QelvaHandle handle, uint32_t firstId, uint32_t *count),                 \
      (handle, firstId, count))                                                                    \
    X(canIdRegionDelete, 12, (QelvaHandle handle, uint32_t firstId, uint32_t *count),              \
      (handle, firstId, count))                                                                    \
    X(canGetOverlappedResult, 16,                                                                  \
      (QelvaHandle handle, QelvaOverlapped *overlapped, int32_t *count, uint32_t wait),            \
      (handle, overlapped, count, wait))                                                           \
    X(canGetOverlappedResultT, 16,                                                                 \
      (QelvaHandle handle, QelvaOverlapped *overlapped, int32_t *count, uint32_t wait),            \
      (handle, overlapped, count, wait))                                                           \
    X(canGetOverlappedResultX, 16,                                                                 \
      (QelvaHandle handle, QelvaOverlapped *overlapped, int32_t *count, uint32_t wait),            \
      (handle, overlapped, count, wait))                                                           \
    X(canTake, 12, (QelvaHandle handle, FrameRecord *buffer, int32_t *count),                      \
      (handle, buffer, count))                                                                     \
    X(canRead, 16,                                                                                 \
      (QelvaHandle handle, FrameRecord *buffer, int32_t *count, QelvaOverlapped *overlapped),      \
      (handle, buffer, count, overlapped))                                                         \
    X(canSend, 12, (QelvaHandle handle, FrameRecord *buffer, int32_t *count),                      \
      (handle, buffer, count))                                                                     \
    X(canWrite, 16,                                                                                \
      (QelvaHandle handle, FrameRecord *buffer, int32_t *count, QelvaOverlapped *overlapped),      \
      (handle, buffer, count, overlapped))                                                         \
    X(canSendEvent, 8, (QelvaHandle handle, FrameRecord *event), (handle, event))                  \
    X(canReadEvent, 12, (QelvaHandle handle, FrameRecord *event, QelvaOverlapped *overlapped),     \
      (handle, event, overlapped))                                                                 \
    X(canStatus, 8, (QelvaHandle handle, StatusRecord *status), (handle, status))                  \
    X(canIoctl, 12, (QelvaHandle handle, uint32_t command, void *argument),                        \
      (handle, command, argument))                                                                 \
    X(canTakeT, 12, (QelvaHandle handle, FrameRecordT *buffer, int32_t *count),                    \
      (handle, buffer, count))                                                                     \
    X(canReadT, 16,                                                                                \
      (QelvaHandle handle, FrameRecordT *buffer, int32_t *count, QelvaOverlapped *overlapped),     \
      (handle, buffer, count, overlapped))                                                         \
    X(canSendT, 12, (QelvaHandle handle, FrameRecordT *buffer, int32_t *count),                    \
      (handle, buffer, count))                                                                     \
    X(canWriteT, 16,                                                                               \
      (QelvaHandle handle, FrameRecordT *buffer, int32_t *count, QelvaOverlapped *overlapped),     \
      (handle, buffer, count, overlapped))                                                         \
    X(canTakeX, 12, (QelvaHandle handle, FrameRecordX *buffer, int32_t *count),                    \
      (handle, buffer, count))                                                                     \
    X(canReadX, 16,                                                                                \
      (QelvaHandle handle, FrameRecordX *buffer, int32_t *count, QelvaOverlapped *overlapped),     \
      (handle, buffer, count, overlapped))                                                         \
    X(canSendX, 12, (QelvaHandle handle, FrameRecordX *buffer, int32_t *count),                    \
      (handle, buffer, count))                                                                     \
    X(canWriteX, 16,                                                                               \
      (QelvaHandle handle, FrameRecordX *buffer, int32_t *count, QelvaOverlapped *overlapped),     \
      (handle, buffer, count, overlapped))                                                         \
    X(canFormatError, 16,                                                                          \
      (QelvaResult error, uint32_t type, char *buffer, uint32_t bufferSize),                       \
      (error, type, buffer, bufferSize))                                                           \
    X(canFormatEvent, 16,                                                                          \
      (const FrameRecord *event, EventFormatState *state, char *buffer, uint32_t bufferSize),      \
      (event, state, buffer, bufferSize))                                                          \
    X(canFormatFrame, 12, (const FrameRecord *frame, FrameBitImage *image, uint32_t selector),     \
      (frame, image, selector))
// clang-format on
