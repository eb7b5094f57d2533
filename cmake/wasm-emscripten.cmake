# WebAssembly with Debian's Emscripten (the wasm preset): the device layer and
# its platform over the browser's Web Serial, and their unit tests under Node.
# Debian's own toolchain file does the work; this one adds what the project and
# this machine need on top.
set(VANTREL_EMSCRIPTEN_TOOLCHAIN /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake
    CACHE FILEPATH "Emscripten's CMake toolchain file (Debian's emscripten package)")
include(${VANTREL_EMSCRIPTEN_TOOLCHAIN})

# Emscripten runs its JavaScript optimiser with node when it links, and Debian
# keeps that optimiser's modules (acorn) in /usr/share/nodejs, where only
# Debian's own node looks; a node from elsewhere (NodeSource's) is told.
set(VANTREL_NODE_MODULES /usr/share/nodejs CACHE PATH "Where Debian's node modules are (acorn, for emcc)")
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${VANTREL_NODE_MODULES})
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${VANTREL_NODE_MODULES})

# C++ exceptions carry the device layer's errors: every object and the C++
# library must be built for them (Emscripten's are off by default), GoogleTest's
# too, so the flag is the whole build's, as the ABI is.
set(CMAKE_C_FLAGS_INIT "-fexceptions")
set(CMAKE_CXX_FLAGS_INIT "-fexceptions")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fexceptions")
