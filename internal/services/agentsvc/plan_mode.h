#pragma once

// The session's plan mode lives with the runtime tools that switch it.

#include "internal/services/agentsvc/runtimetools/plan_mode.h"
