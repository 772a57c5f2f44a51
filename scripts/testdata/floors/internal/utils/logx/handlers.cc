// Logging as it once stood: it included the tools' redaction, a floor above it.
#include "internal/redact/redact.h"
#include "internal/tools/redact/redact.h"
