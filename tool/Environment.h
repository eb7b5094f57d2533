// What the subcommands use of the world outside: the ports, the standard
// streams, the clocks, the cancel flag and the files. The native environment
// forwards to platform/; tests put the virtual serial world and files of their
// own behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "platform/Platform.h"
#include "platform/SerialPorts.h"
#include "platform/Terminal.h"

namespace tool {

class Environment {
public:
    virtual ~Environment() = default;

    virtual platform::Platform& Os() = 0;
    // The system behind one port, as a job on that port uses it (each job adds
    // its own cancel byte on top), and the clock of that job. Natively the
    // operating system's own for every port; a test may give each port a
    // virtual world of its own, so that jobs on several ports run at once.
    virtual platform::Platform& PortPlatform(const std::string& /*port*/) { return Os(); }
    virtual std::int64_t PortMilliseconds(const std::string& /*port*/) { return Milliseconds(); }

    virtual void Write(platform::Stream stream, std::string_view text) = 0;
    // Bytes that are no text, unchanged on every system.
    virtual void WriteBinary(platform::Stream stream, std::string_view bytes) { Write(stream, bytes); }
    virtual bool IsTerminal(platform::Stream stream) = 0;
    virtual int TerminalWidth(platform::Stream stream) = 0;
    virtual bool Colour(platform::Stream stream) = 0;
    // Whether several lines can be redrawn in place (cursor movement).
    virtual bool CursorMoves(platform::Stream stream) { return IsTerminal(stream); }

    virtual std::int64_t UtcSeconds() = 0;
    virtual std::int64_t Milliseconds() = 0;  // monotonic

    // 1 once the user asked to stop; the devices read the same byte. For a
    // program with one thread; a job has a byte of its own (JobPlatform).
    virtual std::uint8_t* CancelFlag() = 0;
    // Whether the user asked to stop (Ctrl-C, SIGTERM...). Safe from any thread.
    virtual bool CancelRequested() = 0;

    // As platform/Files.h's ReadRegularFile, CheckDestination and CreateOutputFile.
    virtual std::vector<std::uint8_t> ReadFile(const std::string& path, std::size_t limit) = 0;
    virtual void CheckDestination(const std::string& path, bool replace) = 0;
    virtual std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size,
                                                                   bool replace) = 0;

    virtual std::vector<platform::SerialPortInfo> ListSerialPorts() = 0;
    // What a port's name resolves to (platform/SerialPorts.h): two names with
    // the same identity are one port. Only the name itself by default.
    virtual std::string PortIdentity(const std::string& port) { return port; }

    // The paths of the regular files in `folder`, sorted. Throws
    // platform::FileError when the folder cannot be read.
    virtual std::vector<std::string> FilesIn(const std::string& folder);

    // Standard input, for a confirmation: whether someone at a terminal can
    // answer, and the line they typed (nullopt at the end of the input, or
    // once a cancel was asked for while waiting). None by default.
    virtual bool InputIsTerminal() { return false; }
    virtual std::optional<std::string> ReadInputLine() { return std::nullopt; }
    // What was typed at the terminal and not read yet is thrown away, so that
    // only an answer typed after a question counts. Input that is no terminal
    // is left as it is.
    virtual void DiscardTypeAhead() {}
    // Started from the desktop (a double-click), not from a command line.
    virtual bool StartedFromTheDesktop() { return false; }

    // The errno of the first failure to write standard output while it was
    // being kept (a full disk, a file too large): the result is not whole. A
    // closed standard output, a reader that went away or a terminal is no such
    // failure.
    virtual std::optional<int> LostOutput() const { return std::nullopt; }

    void Out(std::string_view text) { Write(platform::Stream::Out, text); }
    void Err(std::string_view text) { Write(platform::Stream::Err, text); }
};

// The operating system's own; from now on an interruption (Ctrl-C, SIGTERM)
// is a cancel request.
std::unique_ptr<Environment> MakeNativeEnvironment();

}  // namespace tool
