// A serial world in virtual time that implements the platform seam. Nothing
// really waits: Sleep and every read, write and transmit wait move the clock,
// so a run that costs a minute of pauses takes microseconds, and every call,
// modem-line change, byte and pause is in the trace with its time.
//
// How its ports behave where Windows leaves room:
// - A write returns at once; byte i of a write started at t0 reaches the peer
//   at max(t0, end of the previous write) + (i + 1) * ByteTime(baud of the DCB).
//   Write time-outs play no part, since nothing holds the output back.
// - A read waits for its count or until ReadTotalTimeoutConstant +
//   ReadTotalTimeoutMultiplier * count, and then succeeds with what arrived.
//   The interval time-out is ignored, except for the two MAXDWORD forms
//   (return at once with what is there; or what is there, else the first byte
//   within the constant). A read with no time-out at all that nothing could
//   ever end fails with ERROR_OPERATION_ABORTED rather than hang the test.
// - WaitCommEvent knows EV_TXEMPTY (at once if nothing is queued) and EV_RXCHAR
//   (a byte arriving after the wait began); a mask with neither fails with
//   ERROR_INVALID_PARAMETER.
// - Control modes: DTR and RTS handshake raise their line, RTS toggle leaves it low.
// - Closing a port drops both lines and discards unread input; bytes arriving
//   at a closed port are lost. A name added by AddFile opens once at a time
//   (ERROR_SHARING_VIOLATION), reads nothing and takes every write.
// - A call that an injected fault fails changes nothing and writes no output.
// - Interruptions (InterruptAt) behave as the native platforms make them: one
//   that ends the process puts every open port back as it was found and closes
//   it (unless the program never asked for that), and from then on nothing the
//   program does reaches the world: every call fails with
//   ERROR_OPERATION_ABORTED and changes nothing, console output, pauses and
//   Sleep do nothing, and the clock stands still. A wait under way ends at the
//   interruption's time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sim/PeerModel.h"

namespace sim {

enum class Call {
    CreateFileW,
    GetCommState,
    SetCommState,
    GetCommTimeouts,
    SetCommTimeouts,
    GetCommMask,
    SetCommMask,
    SetupComm,
    EscapeCommFunction,
    ClearCommError,
    CloseHandle,
    WriteFile,
    ReadFile,
    WaitCommEvent,
};
const char* CallName(Call call);

struct TraceEntry {
    enum class Kind {
        Call,      // a port call: `call`, `argument`, `result`, `error`
        Lines,     // the port's modem outputs changed: `lines`
        ToPeer,    // one byte left the host: `byte`, `at` is when it arrived at the peer
        FromPeer,  // one byte the host read: `byte`, `at` is when it arrived at the host
        Sleep,     // a pause: `argument` ms, starting at `at`
        Console,   // text written to the console: `text`
        Flush,     // the console was flushed
        Pause,     // the pause that waits for a key
        // An interruption took effect: `text` is "cancel" (a cancel request),
        // "end" (the process ended, its ports put back) or "killed" (it ended
        // with nothing handled: the ports stay as they were).
        Interrupted,
    };
    Kind kind = Kind::Call;
    Time at{0};  // for a call: when it was made
    Call call = Call::CreateFileW;
    std::int64_t argument = 0;  // EscapeCommFunction code, Sleep ms, byte counts, mask...
    platform::BOOL result = platform::kTrue;
    platform::DWORD error = 0;  // the last error a failing call left
    LineState lines{};
    std::uint8_t byte = 0;
    std::string text;  // console text; for CreateFileW the name asked for (UTF-8)
    // For a call: when it returned, and what it gave back (bytes written or read,
    // the events of WaitCommEvent).
    Time returned{0};
    std::int64_t outcome = 0;
    std::u16string port;  // the port a call, line change or byte belongs to
};

// The arguments of one CreateFileW, as they reached the world.
struct OpenArguments {
    std::u16string name;
    platform::DWORD desiredAccess = 0;
    platform::DWORD shareMode = 0;
    bool securityAttributes = false;  // non-null
    platform::DWORD creationDisposition = 0;
    platform::DWORD flagsAndAttributes = 0;
    bool templateFile = false;  // non-null
};

// Everything about one port that a test may look at.
struct PortState {
    bool open = false;
    platform::DCB dcb{};  // as the port holds it now
    platform::COMMTIMEOUTS timeouts{};
    platform::DWORD eventMask = 0;
    platform::DWORD inQueueSize = 0;  // as SetupComm sized it
    platform::DWORD outQueueSize = 0;
    LineState lines{};
    // What the port held before anything touched it, to check that it was put back.
    platform::DCB initialDcb{};
    platform::COMMTIMEOUTS initialTimeouts{};
    platform::DWORD initialEventMask = 0;
};

class VirtualWorld final : public platform::Platform {
public:
    VirtualWorld();
    ~VirtualWorld() override;
    VirtualWorld(const VirtualWorld&) = delete;
    VirtualWorld& operator=(const VirtualWorld&) = delete;

    // ---- the world ---------------------------------------------------------
    // A serial port of that name, with a plausible non-default initial state
    // (so that restoring can be told from resetting). Returns its state.
    PortState& AddPort(const std::u16string& name);
    // A name that opens but is no serial port: reading line settings fails.
    void AddFile(const std::u16string& name);
    // Puts a peer on the far end of a port's cable; the world does not own it.
    void Attach(const std::u16string& portName, PeerModel& peer);
    // The port goes away at `at`: from then on every call on a handle to it fails
    // with ERROR_GEN_FAILURE (CloseHandle too, and a read or wait under way ends
    // then), opening it fails with ERROR_FILE_NOT_FOUND, the peer sees both lines
    // drop and bytes still on the cable are lost.
    // (An unplug time already past takes effect now.)
    void Unplug(const std::u16string& portName, Time at = Time::zero());
    PortState& Port(const std::u16string& name);
    // Line errors (CE_* bits) that the port's receiver detects at `at`. They
    // accumulate until ClearCommError reports and clears them; while any is
    // pending on a port whose DCB has fAbortOnError, ReadFile and WriteFile fail
    // with ERROR_OPERATION_ABORTED (also a read already waiting).
    void LineError(const std::u16string& portName, platform::DWORD errors, Time at);

    // ---- faults ------------------------------------------------------------
    // The nth use (counted from 1, over the whole world) of `call` fails with
    // `error`, and so do the `times - 1` uses after it.
    void FailCall(Call call, int nth, platform::DWORD error, int times = 1);
    // The nth WriteFile reports success with only `written` bytes; only those go
    // out. So do the `times - 1` writes after it.
    void ShortWrite(int nth, platform::DWORD written, int times = 1);
    // How often a call has been made so far.
    int Uses(Call call) const;

    // ---- the console and the pause -----------------------------------------
    const std::string& Console() const { return console_; }
    // What went to the standard error stream, each line with its line break.
    const std::string& Errors() const { return errors_; }
    int Pauses() const { return pauses_; }
    // Runs at each pause, before the prompt's key press returns.
    void OnPause(std::function<void()> hook) { pauseHook_ = std::move(hook); }

    // ---- interruptions ------------------------------------------------------
    // An interruption (a signal, Ctrl+C) arrives at `at`; it takes effect then,
    // or when the program's hold on interruptions ends.
    void InterruptAt(Time at);
    // What the program asked for; nothing until it called HandleInterruptions.
    std::optional<platform::Interruption> Handling() const { return handling_; }
    // When the process ended by an interruption.
    std::optional<Time> EndedAt() const { return endedAt_; }
    int Holds() const { return holds_; }

    // ---- time and trace ----------------------------------------------------
    Time Now() const { return now_; }
    const std::vector<TraceEntry>& Trace() const { return trace_; }
    // The calls in order, as "Name" or "Name(argument)" for EscapeCommFunction.
    std::vector<std::string> CallSequence() const;
    std::vector<TimedByte> BytesToPeer() const;
    std::vector<TimedByte> BytesFromPeer() const;
    // Moves the clock (peers run meanwhile) without any call, e.g. between runs.
    void AdvanceTo(Time t);
    // Every CreateFileW, failed ones included, in order.
    const std::vector<OpenArguments>& Opens() const;

    // ---- platform::Platform --------------------------------------------------
    platform::HANDLE CreateFileW(const char16_t* fileName, platform::DWORD desiredAccess, platform::DWORD shareMode,
                                 void* securityAttributes, platform::DWORD creationDisposition,
                                 platform::DWORD flagsAndAttributes, platform::HANDLE templateFile) override;
    platform::BOOL GetCommState(platform::HANDLE file, platform::DCB* dcb) override;
    platform::BOOL SetCommState(platform::HANDLE file, platform::DCB* dcb) override;
    platform::BOOL GetCommTimeouts(platform::HANDLE file, platform::COMMTIMEOUTS* timeouts) override;
    platform::BOOL SetCommTimeouts(platform::HANDLE file, platform::COMMTIMEOUTS* timeouts) override;
    platform::BOOL GetCommMask(platform::HANDLE file, platform::DWORD* eventMask) override;
    platform::BOOL SetCommMask(platform::HANDLE file, platform::DWORD eventMask) override;
    platform::BOOL SetupComm(platform::HANDLE file, platform::DWORD inQueue, platform::DWORD outQueue) override;
    platform::BOOL EscapeCommFunction(platform::HANDLE file, platform::DWORD function) override;
    platform::BOOL ClearCommError(platform::HANDLE file, platform::DWORD* errors, platform::COMSTAT* status) override;
    platform::BOOL CloseHandle(platform::HANDLE object) override;
    platform::BOOL WriteFile(platform::HANDLE file, const void* buffer, platform::DWORD bytesToWrite,
                             platform::DWORD* bytesWritten, void* overlapped) override;
    platform::BOOL ReadFile(platform::HANDLE file, void* buffer, platform::DWORD bytesToRead,
                            platform::DWORD* bytesRead, void* overlapped) override;
    platform::BOOL WaitCommEvent(platform::HANDLE file, platform::DWORD* eventMask, void* overlapped) override;
    platform::DWORD GetLastError() override { return lastError_; }
    void Sleep(platform::DWORD milliseconds) override;
    void ConsoleWrite(std::string_view text) override;
    void ConsoleFlush() override;
    void Pause() override;
    void ErrorLine(std::string_view text) override;
    // The world's codes are Windows' and mean what they mean there; "system error
    // N" is the system's text, and a name added by AddFile is "a file".
    platform::PortErrorReason ExplainPortError(platform::PortStep step, platform::DWORD code,
                                               const char16_t* portName) override;
    void HandleInterruptions(platform::Interruption how) override { handling_ = how; }
    void HoldInterruptions() override;
    void ReleaseInterruptions() override;
    bool CancelRequested() override { return cancelRequested_; }

private:
    void TakeInterruption();
    struct Impl;
    class CallScope;
    std::unique_ptr<Impl> impl_;
    Time now_{0};
    platform::DWORD lastError_ = 0;
    std::vector<TraceEntry> trace_;
    std::string console_;
    std::string errors_;
    int pauses_ = 0;
    std::function<void()> pauseHook_;
    std::optional<platform::Interruption> handling_;
    std::vector<Time> interruptions_;  // still to come, in time order
    int holds_ = 0;
    bool cancelRequested_ = false;
    std::optional<Time> endedAt_;
};

}  // namespace sim
