#pragma once
// The tarn_modem command line: init, connect-auto, AT/SAT passthrough, convert, sms-config, and
// the long-running watchdog.
#include "platform/api.h"

// Runs one invocation; the result is the process's exit status (-1 shows as 255).
TARN_CORE_API int tarn_modem_main(int argc, char** argv);
