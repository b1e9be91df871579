// System calls that never fail back to their caller: on -1 they report through err_sys
// and end the process. A wrapper that returns has succeeded; short counts are returned.
#pragma once

#include <sys/types.h>

pid_t Fork(void);
void Kill(pid_t pid, int signal);
pid_t Wait(int *status);
pid_t Waitpid(pid_t pid, int *status, int options);
// A failed exec reports "execv error" and ends with status 127, the shell's
// "command could not be run", so nobody mistakes the child for a player that ran.
[[noreturn]] void Execv(const char *path, char *const argv[]);
[[noreturn]] void Execvp(const char *file, char *const argv[]);
ssize_t Read(int fd, void *buf, size_t count);
ssize_t Write(int fd, const void *buf, size_t count);
// The mode argument is read only when flags holds O_CREAT.
int Open(const char *path, int flags, ...);
int Close(int fd);
off_t Lseek(int fd, off_t offset, int whence);
[[noreturn]] void Exit(int status);
