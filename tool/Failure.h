// How a subcommand ends other than by success: each carries the one line that
// goes to stderr after "vantrel-tool: ", its kind (a stable name that --json
// and the web page report) and the port or file it concerns; the dispatcher
// turns it into the exit status.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tool {

namespace exit_status {
constexpr int kDone = 0;
constexpr int kFailed = 1;  // the port, the device or the file failed; verify found differences
constexpr int kUsage = 2;
constexpr int kCancelled = 130;
// A compare (verify, a restore's dry run) answers as cmp does: 0 identical,
// 1 different, 2 when it could not compare.
constexpr int kDifferent = 1;
constexpr int kTrouble = 2;
}  // namespace exit_status

// What went wrong, for programs: the names (ErrorKindName) are part of the
// tool's interface and never change meaning once released.
enum class ErrorKind {
    Failed,             // "failed": none of the kinds below fits
    Usage,              // "usage": the command line is wrong
    Cancelled,          // "cancelled": the user asked to stop
    NoSuchPort,         // "no-such-port"
    PermissionDenied,   // "permission-denied"
    PortBusy,           // "port-busy": another program holds the port
    NotASerialPort,     // "not-a-serial-port": a file, a folder, a device that is no terminal
    NoModemLines,       // "no-modem-lines": a port without DTR and RTS (a bare pseudo-terminal)
    CannotOpen,         // "cannot-open": the port could not be opened or set up for another reason
    PortGone,           // "port-gone": the port went away (unplugged) during the run
    NoDiveComputer,     // "no-dive-computer": nothing answered the identification
    NoAnswer,           // "no-answer": the computer stopped answering during the run
    DamagedReply,       // "damaged-reply": replies kept failing their checks
    LineErrors,         // "line-errors": the port reported framing, parity or overrun errors
    IdentityMismatch,   // "identity-mismatch": a backup of another computer
    WriteMismatch,      // "write-mismatch": a written block read back different
    FileError,          // "file-error": a file could not be read or written
    BadBackup,          // "bad-backup": a file that is not a valid backup
    DestinationExists,  // "destination-exists": the backup's destination exists (no --force)
    OutOfMemory,        // "out-of-memory"
};

// "permission-denied" and so on.
std::string_view ErrorKindName(ErrorKind kind);

// The port, the device or the file failed: "/dev/ttyUSB0: no dive computer answered ...".
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    Failure(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    // `subject` is the port or the file; what() is "subject: message".
    Failure(ErrorKind kind, const std::string& subject, const std::string& message)
        : std::runtime_error(subject.empty() ? message : subject + ": " + message),
          kind_(kind),
          subject_(subject),
          message_(message) {}

    ErrorKind Kind() const { return kind_; }
    // The port or file named, when the thrower gave it apart from the message.
    const std::string& Subject() const { return subject_; }
    // The text without the subject (what() when no subject was given apart).
    std::string Message() const { return subject_.empty() ? std::string(what()) : message_; }

private:
    ErrorKind kind_ = ErrorKind::Failed;
    std::string subject_;
    std::string message_;
};

// The command line is wrong; `command` is the subcommand whose help applies (may be empty).
class UsageError : public std::runtime_error {
public:
    UsageError(const std::string& message, std::string command)
        : std::runtime_error(message), command(std::move(command)) {}
    std::string command;
};

// The user asked to stop, and everything has been put back.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

}  // namespace tool
