// Included first in every device source: binds the calls whose default
// versions in the build's glibc are newer than the device's glibc 2.4 to
// the versions that glibc 2.4 has (pthread_create, pthread_join and
// pthread_attr_setstacksize then came from libpthread.so.0; fcntl took
// 32-bit struct flock as it still does without large files).
#ifndef GLIBC24_H
#define GLIBC24_H

__asm__(".symver pthread_create,pthread_create@GLIBC_2.4");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.4");
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@GLIBC_2.4");
__asm__(".symver fcntl,fcntl@GLIBC_2.4");
// Since glibc 2.15 it no longer runs a file without a #! line through sh.
__asm__(".symver posix_spawnp,posix_spawnp@GLIBC_2.4");

// stat(), fstat() and lstat() are functions of their own since glibc 2.33;
// glibc 2.4 had only __xstat(), __fxstat() and __lxstat(), which take the
// layout's version, 3 on ARM.
#define GLIBC24_STAT_VERSION 3
#ifdef __cplusplus
extern "C" {
#endif
struct stat;
int __xstat(int version, const char* path, struct stat* status);
int __fxstat(int version, int fd, struct stat* status);
int __lxstat(int version, const char* path, struct stat* status);
#ifdef __cplusplus
}
#endif
__asm__(".symver __xstat,__xstat@GLIBC_2.4");
__asm__(".symver __fxstat,__fxstat@GLIBC_2.4");
__asm__(".symver __lxstat,__lxstat@GLIBC_2.4");

#endif
