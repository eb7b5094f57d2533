/* What the modem-line preload library tells vantrel-sim over its Unix socket,
 * and what it waits for. Shared by the C library and the C++ simulator.
 *
 * Every report is one fixed-size record on a stream socket; the simulator
 * answers each with one byte once it has acted on it, so the reporting call
 * returns only when the simulated interface knows. */
#ifndef VANTREL_SIM_LIVE_LINEPROTOCOL_H
#define VANTREL_SIM_LIVE_LINEPROTOCOL_H

#include <stdint.h>

/* The environment variable that names the simulator's socket. */
#define VANTREL_LINES_ENV "VANTREL_SIM_LINES"

#define VANTREL_LINES_MAGIC 0x564C4E31u /* "VLN1" */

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
    uint32_t reserved;
};

/* The simulator's answer: this byte when done. */
#define VANTREL_LINES_ACK 0x06

/* Line errors for TIOCGICOUNT, which a pty refuses. The simulator keeps the
 * counts of its pty in a file of this name beside the socket, one line of
 * decimal numbers: "<st_rdev> <frame> <parity> <overrun> <brk>\n". It replaces
 * the file whole (rename) before the bytes that go with new counts reach the
 * pty, so a reader sees an error no later than its byte. No file: no counts. */
#define VANTREL_COUNTS_FILE "counts"
#define VANTREL_COUNTS_MAX 128 /* bytes of the file, at most */

#endif
