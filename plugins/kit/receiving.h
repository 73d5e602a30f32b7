// Receiving on a handle whose frames one reader takes at a time: the turn
// and the loop of looks and waits that every plug-in with waiting reads
// shares. The bus gives
//   look(result)  one look, with the reader's turn held: Outcome::DONE with
//                 the result (and the records it took), or Outcome::WAIT
//                 when nothing is there yet
//   waitMore()    waits for news up to the handle's deadline: 0 to look
//                 again, else the result to end with (QELVA_RX_TIMEOUT,
//                 QELVA_HANDLE_FORCED_CLOSE)
#pragma once

#include "qelva.h"

#include <mutex>

namespace qelva::kit {

enum class Outcome { DONE, WAIT };

enum class Receiving {
    LOOK,    // take what is there (0 records when nothing is)
    WAIT,    // wait for records (the blocking read)
    IF_FREE, // look without waiting even for the turn: QELVA_IO_PENDING when
             // another reader holds it or nothing is there (an overlapped read)
};

// Receives up to *count records on the handle, a record of the plug-in's
// with the block it serves in `owner` (an atomic) and the reader's turn in
// `reading` (a mutex). A closed handle gives QELVA_INVALID_HANDLE, a count
// of 0 success at once; look(wanted, result) takes up to `wanted` records.
template <typename Handle, typename Look, typename WaitMore>
QelvaResult receiveInTurn(Handle &handle, const HandleBlock *block, int32_t *count, Receiving how,
                          Look look, WaitMore waitMore) {
    int32_t wanted = *count;
    if (handle.owner.load() != block)
        return QELVA_INVALID_HANDLE;
    *count = 0;
    if (wanted == 0)
        return QELVA_SUCCESS;
    std::unique_lock<std::mutex> turn(handle.reading, std::defer_lock);
    if (how != Receiving::IF_FREE)
        turn.lock();
    else if (!turn.try_lock())
        return QELVA_IO_PENDING; // a blocking read of the same handle goes first
    for (;;) {
        QelvaResult result = QELVA_SUCCESS;
        if (look(wanted, result) == Outcome::DONE)
            return result;
        if (how == Receiving::LOOK)
            return QELVA_SUCCESS;
        if (how == Receiving::IF_FREE)
            return QELVA_IO_PENDING;
        if (QelvaResult ended = waitMore())
            return ended;
    }
}

} // namespace qelva::kit
