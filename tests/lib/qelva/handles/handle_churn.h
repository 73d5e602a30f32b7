// A bounded churn of one net's handles: opener threads open, publish and
// close handles while caller threads keep calling on every value published,
// including values already closed (and perhaps handed out again). Used on
// the scripted device and on the loopback plug-in.
#pragma once

#include "qelva.h"

#include <cstdint>
#include <set>
#include <string>

namespace qelva::test {

struct ChurnPlan {
    uint32_t net;
    int openers = 2;
    int callers = 6;
    int cyclesPerOpener = 3000; // open and close cycles, at most
    int millisecondsAtMost = 1500;
};

struct ChurnOutcome {
    long cycles = 0;
    long calls = 0;
    long openFailures = 0;            // canOpen results other than 0
    long reusedWhileOpen = 0;         // canOpen returned a handle that was still open
    std::set<std::string> unexpected; // "function: result" outside the allowed set
};

// Runs the plan; the calls are canGetBaudrate, canTake and canStatus, whose
// results must be 0, 6 or one of `alsoAllowed` (what the backend gives for
// an empty receive queue, say).
ChurnOutcome runHandleChurn(const ChurnPlan &plan, const std::set<QelvaResult> &alsoAllowed = {});

} // namespace qelva::test
