// The kernel's driver autoprobe switch, held off while the server runs.
#pragma once

int Autoprobe_disableUnlessAutoAttach(void);
void Autoprobe_restoreUnlessAutoAttach(void);
