// The virtual bus plug-in's commands, for inject and status.
#pragma once

#include "qelva_virtual.h"

namespace qelva::tool {} // namespace qelva::tool
