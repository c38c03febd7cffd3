// systemd's service notification socket.
#pragma once

int SdNotify_send(const char *text);
int SdNotify_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
