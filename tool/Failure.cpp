/*
 * Maps each error kind to the fixed text by which programs recognise it.
 */
#include "tool/Failure.h"

namespace tool {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added without a name. The returned views refer to string literals and stay valid for the
// whole run.
std::string_view ErrorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Failed: return "failed";
        case ErrorKind::Usage: return "usage";
        case ErrorKind::Cancelled: return "cancelled";
        case ErrorKind::NoSuchPort: return "no-such-port";
        case ErrorKind::PermissionDenied: return "permission-denied";
        case ErrorKind::PortBusy: return "port-busy";
        case ErrorKind::NotASerialPort: return "not-a-serial-port";
        case ErrorKind::NoModemLines: return "no-modem-lines";
        case ErrorKind::CannotOpen: return "cannot-open";
        case ErrorKind::PortGone: return "port-gone";
        case ErrorKind::NoDiveComputer: return "no-dive-computer";
        case ErrorKind::NoAnswer: return "no-answer";
        case ErrorKind::DamagedReply: return "damaged-reply";
        case ErrorKind::LineErrors: return "line-errors";
        case ErrorKind::IdentityMismatch: return "identity-mismatch";
        case ErrorKind::WriteMismatch: return "write-mismatch";
        case ErrorKind::FileError: return "file-error";
        case ErrorKind::BadBackup: return "bad-backup";
        case ErrorKind::DestinationExists: return "destination-exists";
        case ErrorKind::OutOfMemory: return "out-of-memory";
    }
    // Reached only by a value that matches no case, such as an integer cast to ErrorKind; it then
    // reads like the general kind.
    return "failed";
}

}  // namespace tool
