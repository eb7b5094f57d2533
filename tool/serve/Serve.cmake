# Included by tool/CMakeLists.txt: the local server of `vantrel-tool serve` is
# part of the tool's library; its page's files (page/) are compiled in by
# EmbedPage.cmake whenever one changes.
set(serve_dir ${CMAKE_CURRENT_SOURCE_DIR}/serve)
file(GLOB serve_sources CONFIGURE_DEPENDS ${serve_dir}/*.cpp)
file(GLOB page_files CONFIGURE_DEPENDS ${serve_dir}/page/*)
set(page_source ${CMAKE_CURRENT_BINARY_DIR}/serve/PageFiles.cpp)
add_custom_command(
  OUTPUT ${page_source}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${page_source} -DBASE=${serve_dir}/page
          -P ${serve_dir}/EmbedPage.cmake ${page_files}
  DEPENDS ${page_files} ${serve_dir}/EmbedPage.cmake
  COMMENT "Compiling the page's files in"
  VERBATIM)
target_sources(vantrel_tool PRIVATE ${serve_sources} ${page_source})
target_link_libraries(vantrel_tool PUBLIC vantrel_asio vantrel_json)
