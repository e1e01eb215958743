// The POSIX file calls that portable code of the editor makes and that the
// Windows C runtime lacks or names differently. Included ahead of every
// source of a target that links vcl_posix_files.
#pragma once

#ifdef __cplusplus
#include <cerrno>
#include <cstdio>
#else
#include <errno.h>
#include <stdio.h>
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// Handles the program opens are not passed on to programs it starts.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1u
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Moves oldPath to newPath (both relative to the current folder: the folder
// descriptors must be AT_FDCWD). With RENAME_NOREPLACE an existing newPath is
// never replaced (EEXIST); without it, it is. Paths are UTF-8.
int renameat2(int oldFolder, const char* oldPath, int newFolder, const char* newPath, unsigned int flags);

// Windows has no symbolic links the editor would meet: stat itself.
int lstat(const char* path, struct stat* status);

// Writes the file's buffers through to the disk.
int fsync(int fd);

#ifdef __cplusplus
}
#endif
