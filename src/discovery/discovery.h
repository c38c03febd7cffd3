// Service discovery: the DNS-SD announcement by the built-in responder, or the Avahi
// service file, started and stopped with the server.
#pragma once

// Fixes the instance name and starts the responder thread, or writes the service file
// where the platform or UseAVAHIServiceFile asks for it. Always returns 1: a failure is
// logged and leaves the server running unannounced.
int Discovery_start(void);
// Undoes exactly what Discovery_start did, whatever the settings say by then.
void Discovery_stop(void);
// Removes the service file a run that ended without its stop left behind (its clients
// would otherwise still be told of a server that is gone). Called at start, before
// Discovery_start, when the lifecycle found that such a run came before.
void Discovery_removeLeftServiceFile(void);
// For the crash path: removes the service file this run put in place, with unlink(2) alone
// (its path was kept when it was written), so that clients are not sent to a server that is
// gone. Nothing when there is none.
void Discovery_removeServiceFileAfterCrash(void);

// Built-in defaults by edition and TLS (TLS is on when SSLCert is set); static texts.
const char *Discovery_defaultFriendlyName(void);
const char *Discovery_serviceType(void);
