# The device: 32-bit ARM, EABI, soft-float (Debian's armel), glibc 2.4.
# Debian's g++-arm-linux-gnueabi cross compiler, with its sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# Code for every ARM EABI core: ARMv4T in ARM state. The compiler's default,
# ARMv5TE, would fault on an older core.
set(CMAKE_C_FLAGS_INIT "-march=armv4t -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv4t -marm")

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(USB_SIGNAL_ARM_SYSROOT /usr/arm-linux-gnueabi)

set(CMAKE_FIND_ROOT_PATH ${USB_SIGNAL_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${USB_SIGNAL_ARM_SYSROOT})
