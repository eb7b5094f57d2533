// A check run in a child process of its own, for tests of reads that must not
// wait or read forever: a few seconds and (where no sanitizer needs the address
// space) 1 GiB, so that such a read ends there as a failure instead of holding
// up the whole test program. POSIX only.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_TEST_ADDRESS_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_TEST_ADDRESS_SANITIZER
#endif
#endif

namespace test_support {

// 0 when `check` returned true; 1 when it returned false or threw; 128 + the
// signal that ended it (SIGALRM: it waited; SIGABRT or SIGKILL: out of memory);
// -1 when no child could be made.
inline int Alone(const std::function<bool()>& check) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
#ifndef VANTREL_TEST_ADDRESS_SANITIZER
        const rlimit memory{1u << 30, 1u << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        ::alarm(5);
        bool passed = false;
        try {
            passed = check();
        } catch (...) {}
        ::_exit(passed ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test_support
