// Included first in every device source: binds the calls whose default
// versions in the build's glibc are newer than the device's glibc 2.4 to
// the versions that glibc 2.4 has (pthread_create and
// pthread_attr_setstacksize then came from libpthread.so.0).
#ifndef GLIBC24_H
#define GLIBC24_H

__asm__(".symver pthread_create,pthread_create@GLIBC_2.4");
__asm__(".symver pthread_attr_setstacksize,pthread_attr_setstacksize@GLIBC_2.4");

#endif
