// The entry point, called as the system calls it, with memory that runs out
// while it converts the arguments: the one way into its catch-all, which must
// report failure to whoever started the tool.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "driver/CommandLine.h"
#include "driver/Driver.h"

// main under another name, so that this test program can call it.
#define main VantrelMain
#include "driver/main_posix.cpp"
#undef main

// Memory that runs out on demand: while armed, every allocation of at least
// the given size throws.
namespace {
std::atomic<std::size_t> g_failFrom{0};  // 0: never
std::atomic<int> g_failures{0};
}  // namespace

// GCC pairs the inlined malloc below with the frees of the replaced deletes and
// warns; the pairing is ours and deliberate.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    const std::size_t from = g_failFrom.load();
    if (from != 0 && size >= from) {
        g_failures.fetch_add(1);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

TEST(PosixEntry, NoMemoryForTheArgumentsExitsWithFailure) {
    std::string program = "vantrel";
    std::string port(std::size_t{1} << 20, 'x');  // 2 MiB once converted
    char* argv[] = {program.data(), port.data(), nullptr};
    g_failures = 0;
    g_failFrom = std::size_t{1} << 20;
    const int status = VantrelMain(2, argv);
    g_failFrom = 0;
    ASSERT_GT(g_failures.load(), 0) << "the conversion found its memory";
    EXPECT_EQ(status, 1);
}

}  // namespace
