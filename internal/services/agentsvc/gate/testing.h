#pragma once

// What the gate's tests share.

#include "internal/base/error.h"

namespace fenwyr::agentsvc::gate {

// The errors the tests give the consent flow for an unanswered and an expired interaction.
inline const base::Error kTimedOut = base::Error::Sentinel("pending interaction timed out");
inline const base::Error kExpired =
    base::Error::Sentinel("offline control queue: interaction expired fail-closed");

}  // namespace fenwyr::agentsvc::gate
