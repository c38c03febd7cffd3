// Which edition this build is. The OEM edition differs from the standard one only in its
// ports, service types and friendly names; the choice is made when the program is built.
#pragma once

bool Edition_isOem(void);
