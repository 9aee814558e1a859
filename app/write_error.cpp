#include "app/write_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/command_line.h"

int checked_output(int status) {
    errno = 0;
    std::cout.flush();
    std::wcout.flush();
    int error = errno;
    // The C library keeps what it could not write, so this flush tries the
    // write again and sets errno to why it failed.
    if (std::fflush(stdout) != 0) error = errno;
    if (std::ferror(stdout) == 0 && std::cout && std::wcout) return status;
    if (error != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", program_name, std::strerror(error));
    } else {
        std::fprintf(stderr, "%s: write error\n", program_name);
    }
    return status == 0 ? 1 : status;
}
