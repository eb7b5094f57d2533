/* What the modem-line preload library tells vantrel-sim over its Unix socket,
 * and what it waits for. Shared by the C library and the C++ simulator.
 *
 * Every report is one fixed-size record on a stream socket; the simulator
 * answers each with one byte once it has acted on it, so the reporting call
 * returns only when the simulated interface knows.
 *
 * A pty hands what is written to its slave over to the master a little later,
 * so a report may reach the simulator before the bytes the host wrote ahead
 * of it. Every message therefore says how many bytes had been written to the
 * device by then, and the simulator reads its master until it has seen that
 * many before it acts. The count is kept in a file beside the socket that
 * every preloaded process maps and adds to, so it covers all the processes
 * writing to the port. */
#ifndef VANTREL_SIM_LINEPROTOCOL_H
#define VANTREL_SIM_LINEPROTOCOL_H

#include <stdint.h>

/* The environment variable that names the simulator's socket. */
#define VANTREL_LINES_ENV "VANTREL_SIM_LINES"

#define VANTREL_LINES_MAGIC 0x564C4E33u /* "VLN3" */

enum {
    /* The host's DTR and RTS now stand as in `lines`. */
    VANTREL_LINES_REPORT = 1,
    /* tcdrain: answer once every byte written so far has left the wire. */
    VANTREL_LINES_DRAIN = 2,
};

/* Bits of `lines`. */
#define VANTREL_LINE_DTR 1u
#define VANTREL_LINE_RTS 2u

struct vantrel_lines_message {
    uint32_t magic;
    uint32_t kind;
    uint64_t device; /* st_rdev of the pty slave the report is about */
    uint32_t lines;
    /* Bytes written to `device` before this message, modulo 2^32: compare
     * with vantrel_lines_behind(). */
    uint32_t written;
    /* When the host made the change or asked, in ns on CLOCK_MONOTONIC (the
     * simulator's steady clock): a line turns when the host's call is made,
     * not when the simulator gets round to reading the report. */
    uint64_t madeAtNs;
};

/* The count file: the socket's path with this suffix, holding one record. The
 * simulator makes it; a process that writes to `device` adds what it wrote to
 * `written` (atomically, in the shared mapping). */
#define VANTREL_LINES_COUNT_SUFFIX ".written"
#define VANTREL_LINES_COUNT_MAGIC 0x56434E32u /* "VCN2" */

struct vantrel_lines_count {
    uint32_t magic;
    uint32_t written; /* modulo 2^32 */
    uint64_t device;  /* st_rdev of the simulator's pty slave */
    /* Of those, the bytes that have left the simulated wire (the simulator
     * alone writes it): the difference is the port's transmit queue, which
     * the library gives for TIOCOUTQ and TIOCSERGETLSR on `device` (a pty's
     * own queue empties as soon as the simulator reads it). */
    uint32_t sent;
    /* How often the simulator has replaced its line-errors file (below), from
     * 1 (the file as it stands at start, or none): a reader that has read the
     * file at one value need not read it again until the value changes. 0: the
     * simulator does not say, and the file is read every time. */
    uint32_t errorsChanged;
};

/* Whether `seen` bytes fall short of `written`, both counted modulo 2^32. */
static inline int vantrel_lines_behind(uint32_t seen, uint32_t written) { return (int32_t)(written - seen) > 0; }

/* The simulator's answer: this byte when done. */
#define VANTREL_LINES_ACK 0x06

/* Line errors for TIOCGICOUNT, which a pty refuses. The simulator keeps the
 * counts of its pty in a file of this name beside the socket, one line of
 * decimal numbers: "<st_rdev> <frame> <parity> <overrun> <brk>\n". It replaces
 * the file whole (rename) and then counts that in `errorsChanged`, both
 * before the bytes that go with new counts reach the pty, so a reader sees an
 * error no later than its byte. No file: no counts. */
#define VANTREL_LINE_ERRORS_FILE "line-errors"
#define VANTREL_LINE_ERRORS_MAX 128 /* bytes of the file, at most */

#endif
