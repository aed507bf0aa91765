#pragma once
// setenv and unsetenv as the tests call them, for a Windows build (every test source includes
// this there): they change the process's environment as the system keeps it, which the
// program reads, and the C library's copy that getenv reads.

int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
