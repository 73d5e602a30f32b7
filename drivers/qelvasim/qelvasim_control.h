/* The test interface of the simulated device qelvasim.sys: what a test sends
 * on a net's device object, opened with CreateFileA and driven with
 * DeviceIoControl directly (not through qelva.dll), to choose how the net's
 * driver answers the requests of every handle on that net.
 *
 * A rule names one control code (or every code) of the driver interface and
 * says what the next requests with that code get: a completion with a given
 * status, a request left pending, a reply of a given length. The first rule
 * that matches a request, in the order set, decides; a rule with a count
 * serves that many requests and then lapses. The rules of a net apply to the
 * handles opened before and after they were set, and never to this code.
 *
 * C and C++, user mode and kernel mode; only fixed-width fields. */
#ifndef QELVASIM_CONTROL_H
#define QELVASIM_CONTROL_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

/* Input: one QelvasimControl record; no output. */
#define QELVASIM_CONTROL_CODE 0x80003F00u

/* Actions of a control record. */
#define QELVASIM_CLEAR_RULES 0u    /* every rule of the net goes; pending requests stay */
#define QELVASIM_COMPLETE 1u       /* complete matching requests with status, 0 bytes */
#define QELVASIM_LEAVE_PENDING 2u  /* leave matching requests pending until released or closed */
#define QELVASIM_REPLY_LENGTH 3u   /* answer as usual, then report length bytes returned */
#define QELVASIM_RELEASE 4u        /* complete requests left pending with status and length */
#define QELVASIM_DRIVER_VERSION 5u /* the version the net's status reply gives (status field) */
#define QELVASIM_RESET_NET 6u      /* rules cleared, version and settings back to their defaults */

/* Every control code; for a rule's code field. */
#define QELVASIM_ANY_CODE 0xFFFFFFFFu
/* A rule that never lapses; for a rule's count field. */
#define QELVASIM_ALWAYS 0xFFFFFFFFu

typedef struct QelvasimControl {
    uint32_t action; /* QELVASIM_* action */
    uint32_t code;   /* the control code a rule matches, or QELVASIM_ANY_CODE */
    uint32_t status; /* NTSTATUS of a completion; the version for QELVASIM_DRIVER_VERSION */
    uint32_t length; /* bytes returned reported by QELVASIM_REPLY_LENGTH and QELVASIM_RELEASE */
    uint32_t count;  /* requests a rule serves, or QELVASIM_ALWAYS */
} QelvasimControl;

#define QELVASIM_CONTROL_SIZE 20u
#define QELVASIM_RULES_PER_NET 8u

/* The version a net reports until a test sets another one. */
#define QELVASIM_DEFAULT_DRIVER_VERSION 0x2105u

/* Service key values (REG_DWORD) that choose the nets served:
 * nets FirstNet .. FirstNet + NetCount - 1, at most QELVASIM_MAX_NETS. */
#define QELVASIM_DEFAULT_FIRST_NET 0u
#define QELVASIM_DEFAULT_NET_COUNT 4u
#define QELVASIM_MAX_NETS 16u

/* Mode bits of the second setup request. */
#define QELVASIM_MODE_OWN_RECEPTION 0x1u /* the handle also receives the frames it sends */
#define QELVASIM_MODE_LISTEN_ONLY 0x2u   /* the handle sends nothing: sends accept 0 frames */

/* A handle's receive queue holds at most this many frames; more are dropped
 * and counted. A queue size of 0 gives the default. */
#define QELVASIM_MAX_QUEUE 1024u
#define QELVASIM_DEFAULT_QUEUE 256u

#endif
