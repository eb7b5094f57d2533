// The page's files (page/ beside this header), compiled into the program by the
// build, so the page needs nothing installed and works offline.
#pragma once

#include <span>
#include <string_view>

namespace tool::serve {

struct PageFile {
    std::string_view path;  // "/index.html"
    std::string_view type;  // "text/html; charset=utf-8"
    std::string_view body;
};

std::span<const PageFile> PageFiles();
// The file at `path`, or null.
const PageFile* FindPageFile(std::string_view path);

}  // namespace tool::serve
