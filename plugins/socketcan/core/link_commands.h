// What the plug-in does to and reads from the interface itself: bit rate,
// controller state and modes (rtnetlink), for the handle's commands and status.
#pragma once

#include "handle.h"

namespace qelva::socketcan {

QelvaResult setBaudrate(Handle &handle, uint32_t value);
QelvaResult getBaudrate(Handle &handle, uint32_t &value);
QelvaResult setBaudrateX(Handle &handle, const QelvaBaudrateX &rates);
QelvaResult getBaudrateX(Handle &handle, QelvaBaudrateX &rates);
QelvaResult fillStatus(Handle &handle, StatusRecord &status);

} // namespace qelva::socketcan
