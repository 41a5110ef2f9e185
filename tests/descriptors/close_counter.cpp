#include "descriptors/close_counter.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> bad_closes{0};
}

// Linked into the executable, this definition wins over the C library's for the program and its
// shared libraries alike.
extern "C" int close(int fd) {
    const long rc = ::syscall(SYS_close, fd);
    if (rc == -1 && errno == EBADF) bad_closes.fetch_add(1);
    return static_cast<int>(rc);
}

int sorvi::testing::closes_of_closed_descriptors() { return bad_closes.load(); }
