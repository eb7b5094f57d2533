// Memory helpers that not every standard library we build with has yet
// (Emscripten's libc++ lacks std::make_unique_for_overwrite). The same code on
// every platform.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace platform {

// An array of `count` default-initialised elements (left unset for bytes), as
// std::make_unique_for_overwrite<T[]>(count) gives it: for buffers whose every
// byte is written before it is read.
template <typename T>
requires std::is_unbounded_array_v<T> std::unique_ptr<T> MakeUniqueForOverwrite(std::size_t count) {
    return std::unique_ptr<T>(new std::remove_extent_t<T>[count]);
}

}  // namespace platform
