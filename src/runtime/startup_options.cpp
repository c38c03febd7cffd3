// The parsed command line, kept apart from the start-up sequence so that the modules that
// only read the options (logging, device nodes, the listener) do not pull the whole
// start and stop sequence into their tests.
#include "runtime/startup_options.h"

namespace {
StartupOptions startupOptions;
}

StartupOptions *Startup_options(void)
{
    return &startupOptions;
}
