// Stands in for the listener in discovery tests: the bound port is whatever the test says.
#pragma once

void FakeListener_setPort(int port);
