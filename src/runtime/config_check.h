// The start-up check of config.ini for mistakes the store itself accepts silently.
#pragma once

// Warns once per name about settings the server does not read (a misspelt name, a blank
// before "=") and about switches whose value is neither "0" nor "1" (read as off), numbers
// followed by text, IgnoredDevices and AllowedDevices items without "/", and
// SSLUseClientCerts=1 with TLS but without SSLCAFile.
// Nothing is changed: the file stays as the administrator wrote it.
void ConfigCheck_warnMistakes(void);
