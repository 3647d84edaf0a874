// Start-up for glibc 2.4. The build's crt1.o calls __libc_start_main with no
// init function and relies on a newer libc to find the constructors itself;
// glibc 2.4 would then run none. The link wraps that call (see
// -Wl,--wrap=__libc_start_main) and hands glibc 2.4's entry an init function
// that runs _init and the init array, as the crt1.o of its time did.
#include <cstddef>

using MainFunction = int (*)(int, char**, char**);
using InitFunction = void (*)(int, char**, char**);
using FiniFunction = void (*)();

extern "C" {

int __libc_start_main_glibc24(MainFunction main, int argc, char** argv, InitFunction init,
                              FiniFunction fini, FiniFunction rtldFini, void* stackEnd);
__asm__(".symver __libc_start_main_glibc24,__libc_start_main@GLIBC_2.4");

void _init();
extern InitFunction __init_array_start[];
extern InitFunction __init_array_end[];

int __wrap___libc_start_main(MainFunction main, int argc, char** argv, InitFunction init,
                             FiniFunction fini, FiniFunction rtldFini, void* stackEnd);
}

namespace {

void RunConstructors(int argc, char** argv, char** envp) {
    _init();
    // The linker's bounds of the one init array.
    // cppcheck-suppress comparePointers
    const std::ptrdiff_t count = __init_array_end - __init_array_start;
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        __init_array_start[i](argc, argv, envp);
    }
}

}  // namespace

int __wrap___libc_start_main(MainFunction main, int argc, char** argv, InitFunction init,
                             FiniFunction fini, FiniFunction rtldFini, void* stackEnd) {
    return __libc_start_main_glibc24(main, argc, argv, init != nullptr ? init : RunConstructors,
                                     fini, rtldFini, stackEnd);
}
