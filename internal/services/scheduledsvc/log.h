/*
 * Gives this package's sources one shared way to get their logger.
 */
#pragma once

#include "internal/utils/logx/logx.h"

namespace fenwyr::scheduledsvc {

inline logx::Logger Log() { return logx::For("scheduledsvc"); }

}  // namespace fenwyr::scheduledsvc
