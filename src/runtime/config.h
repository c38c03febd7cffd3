// The configuration store: config.ini's name=value settings, read by every subsystem
// and written back by a writer thread after changes.
#pragma once

typedef void (*ConfigTransform)(char *value, const void *arg);

int Config_load(const char *path, bool verbose);
const char *Config_getPath(void);
char *Config_getString(const char *name, const char *defaultValue, bool expand);
bool Config_getBool(const char *name, const char *defaultValue);
int Config_getInt(const char *name, const char *defaultValue);
void Config_setString(const char *name, const char *value);
void Config_modify(const char *name, ConfigTransform transform, const void *arg);
void Config_remove(const char *name);
void Config_flush(void);
int Config_startWriter(void);
void Config_shutdown(void);
