// Process entry, command line, daemonising, signals and the stop sequence.
#pragma once

#include "runtime/startup_options.h"

#include <string>

int Startup_main(int argc, char **argv);
// 1: the command line was handled whole (-h, -l); 0: it was refused, with the usage
// printed; 2: the server is to start.
int Startup_parseOptions(int argc, char **argv);
// The words after the options, which nothing reads, joined by blanks; empty when none.
const std::string &Startup_strayWords(void);
void Startup_printUsage(const char *argv0);
void Startup_versionText(char *buffer, const char *argv0);
int Startup_run(void);
bool Startup_installSignalHandlers(void);
void Startup_onStopSignal(int signal);
bool Startup_daemonise(void);
void Startup_waitForeground(void);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; threads started afterwards inherit
// the mask, so only the main thread ever takes a stop signal.
void Startup_blockStopSignals(void);
