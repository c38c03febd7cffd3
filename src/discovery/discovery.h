// Service discovery: DNS-SD announcement or the Avahi service file.
#pragma once

int Discovery_start(void);
void Discovery_stop(void);
