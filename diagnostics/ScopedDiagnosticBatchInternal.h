#pragma once

// ScopedDiagnosticBatch is declared together with the log it gathers for.
#include "diagnostics/DiagnosticLog.h"
