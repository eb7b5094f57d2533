/*
 * Answers the subcommands' requests to the outside world by passing them to platform functions,
 * and keeps two pieces of state of its own: the bridge that mirrors a cancel request into a byte,
 * and the errno of the first lost write to standard output. Creating the native object switches
 * the interruption handling to cancel requests, so it has to exist before Ctrl-C can count as one.
 * The folder listing belongs to the base class, so an environment that does not override it gets
 * this one, which reads the real file system.
 */
#include "tool/Environment.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/Browser.h"
#include "platform/Clock.h"
#include "tool/CancelBridge.h"

namespace tool {

namespace {

class NativeEnvironment final : public Environment {
public:
    // A first Ctrl-C (SIGINT, SIGTERM...) asks for a cancel; a second one ends
    // the program at once, every open port put back.
    // An abnormal end (abort, std::terminate) puts them back too.
    NativeEnvironment() {
        // The bridge is already built here, because member initialisers run before the
        // constructor's body.
        bridge_.HandleInterruptions(platform::Interruption::RequestCancel);
        platform::PutPortsBackOnAbnormalEnd();
    }

    platform::Platform& Os() override { return bridge_; }
    void Write(platform::Stream stream, std::string_view text) override {
        Written(stream, platform::WriteStream(stream, text));
    }
    void WriteBinary(platform::Stream stream, std::string_view bytes) override {
        Written(stream, platform::WriteBinary(stream, bytes));
    }
    // Zero stands for "nothing lost", which works because no errno value is 0.
    std::optional<int> LostOutput() const override {
        const int error = lostOutput_.load();
        return error != 0 ? std::optional<int>(error) : std::nullopt;
    }
    bool IsTerminal(platform::Stream stream) override { return platform::IsTerminal(stream); }
    int TerminalWidth(platform::Stream stream) override { return platform::TerminalWidth(stream); }
    bool Colour(platform::Stream stream) override { return platform::ColourAllowed(stream); }
    bool CursorMoves(platform::Stream stream) override { return platform::CursorMovesAllowed(stream); }
    std::int64_t UtcSeconds() override { return platform::UtcSecondsNow(); }
    std::int64_t Milliseconds() override { return platform::MonotonicMilliseconds(); }
    std::uint8_t* CancelFlag() override { return bridge_.Flag(); }
    // Asks the native platform directly and leaves the bridge alone: going through CancelFlag()
    // would write the bridge's plain, non-atomic byte, which several threads must not do at once.
    bool CancelRequested() override { return platform::Native().CancelRequested(); }
    // The native platform and not `bridge_`, for the same reason: jobs on several threads would
    // otherwise all write the one byte in the bridge.
    platform::Platform& PortPlatform(const std::string&) override { return platform::Native(); }
    std::vector<std::uint8_t> ReadFile(const std::string& path, std::size_t limit) override {
        return platform::ReadRegularFile(path, limit);
    }
    void CheckDestination(const std::string& path, bool replace) override { platform::CheckDestination(path, replace); }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size,
                                                           bool replace) override {
        return platform::CreateOutputFile(destination, size, replace);
    }
    std::vector<platform::SerialPortInfo> ListSerialPorts() override { return platform::ListSerialPorts(); }
    std::string PortIdentity(const std::string& port) override { return platform::PortIdentity(port); }
    bool InputIsTerminal() override { return platform::InputIsTerminal(); }
    void DiscardTypeAhead() override { platform::DiscardTypeAhead(); }
    std::optional<std::string> ReadInputLine() override {
        std::string line;
        // Flag() refreshes the byte on each call, so the callback notices a cancel that arrives
        // while the line is awaited.
        if (!platform::ReadInputLine(line, [this] { return *bridge_.Flag() != 0; })) return std::nullopt;
        return line;
    }
    bool StartedFromTheDesktop() override { return platform::StartedFromTheDesktop(); }

private:
    // Jobs on several ports may write at once: the first failure stays. A
    // terminal keeps nothing, so one that hung up loses no result either.
    void Written(platform::Stream stream, int error) {
        // EPIPE (the reader went away) and EBADF (the stream is closed) mean nobody is keeping the
        // output, so they do not count as a loss.
        if (stream != platform::Stream::Out || error == 0 || error == EPIPE || error == EBADF) return;
        if (platform::IsTerminal(stream)) return;
        int none = 0;
        // Stores the error only while the value is still 0. If ENOSPC is recorded first and EIO
        // follows, the exchange fails and ENOSPC stays; `none` then receives the old value, which
        // is not needed.
        lostOutput_.compare_exchange_strong(none, error);
    }

    CancelBridge bridge_{platform::Native()};
    std::atomic<int> lostOutput_{0};
};

}  // namespace

std::vector<std::string> Environment::FilesIn(const std::string& folder) {
    namespace fs = std::filesystem;
    // Paths are UTF-8 here on every system; std::filesystem takes them so as char8_t.
    const fs::path path(std::u8string(folder.begin(), folder.end()));
    std::vector<std::string> files;
    std::error_code error;
    // The error_code overloads report a failure in `error` and do not throw. A folder that cannot
    // be opened skips the loop, and a failed step ends it.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        // A code apart from `error`, so that an entry that cannot be examined is skipped and does
        // not end the whole listing. Symbolic links are followed: a link to a regular file is
        // listed.
        std::error_code ignored;
        if (!it->is_regular_file(ignored)) continue;
        const std::u8string name = it->path().u8string();
        files.emplace_back(name.begin(), name.end());
    }
    // Checked after the loop because opening and stepping both report here; names gathered before
    // a failed step are dropped, so a caller never takes a partial list for a full one.
    if (error) throw platform::FileError(folder, "cannot read the folder: " + error.message());
    // Directory iteration has no defined order; sorting by bytes makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::unique_ptr<Environment> MakeNativeEnvironment() { return std::make_unique<NativeEnvironment>(); }

}  // namespace tool
