# Included by tool/CMakeLists.txt: the local server of `vantrel-tool serve` is
# part of the tool's library; its page's files (page/) are compiled in by
# EmbedPage.cmake whenever one changes.
set(serve_dir ${CMAKE_CURRENT_SOURCE_DIR}/serve)
# What the server serves, each file by its name (a file left out is not found).
set(page_files api.js app.js backups.js confirm.js dom.js favicon.svg index.html memory.js ports.js state.js style.css)
list(TRANSFORM page_files PREPEND ${serve_dir}/page/)
set(page_source ${CMAKE_CURRENT_BINARY_DIR}/serve/PageFiles.cpp)
add_custom_command(
  OUTPUT ${page_source}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${page_source} -DBASE=${serve_dir}/page
          -P ${serve_dir}/EmbedPage.cmake ${page_files}
  DEPENDS ${page_files} ${serve_dir}/EmbedPage.cmake
  COMMENT "Compiling the page's files in"
  VERBATIM)
target_sources(vantrel_tool PRIVATE
  serve/Api.cpp serve/JobHost.cpp serve/JobTable.cpp serve/RequestChecks.cpp serve/ServeCommand.cpp serve/Server.cpp
  serve/ToolJobRunner.cpp serve/Views.cpp ${page_source})
target_link_libraries(vantrel_tool PUBLIC vantrel_asio vantrel_json)
