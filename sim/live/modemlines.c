/* libvantrel_modemlines.so: modem lines for pseudo-terminals, for LD_PRELOAD.
 *
 * A pty has no DTR or RTS, so TIOCMGET/TIOCMSET/TIOCMBIS/TIOCMBIC fail on its
 * slave side. This library answers them there instead, keeping the two lines
 * per device as a real port would, and reports every setting to vantrel-sim
 * (socket named by VANTREL_SIM_LINES), waiting for its acknowledgement before
 * returning, so the simulated interface knows DTR and RTS at every byte.
 * VANTREL_SIM_LINES may name several simulators' sockets, ':' between them,
 * for a process that drives several ports at once: each device's messages go
 * to the simulator whose count file names that device (with one socket, to
 * that one, as ever).
 * tcdrain on a pty waits, likewise, until the simulator has put every byte
 * written so far on its simulated wire: a real UART's transmit-empty.
 * TIOCOUTQ and TIOCSERGETLSR on the simulator's pty tell, likewise, the bytes
 * not yet on that wire (the count file says how many), so that a wait for the
 * empty transmit queue by polling them (Wine's) ends when the wire is empty.
 * TIOCGICOUNT, which a pty refuses, is answered with the line-error counts
 * that the simulator keeps beside its socket (LineProtocol.h), if it keeps any.
 *
 * On request (VANTREL_SIM_SERIAL_LOG names a log file), the library also
 * plays a serial driver's TIOCGSERIAL/TIOCSSERIAL on pty slaves, which have
 * none: it keeps the flags per device (VANTREL_SIM_SERIAL_FLAGS, hex, is what
 * a port starts with; 0 otherwise), refuses every TIOCSSERIAL with EPERM when
 * VANTREL_SIM_SERIAL_REFUSE=1, and appends one line per request, and one per
 * close of a pty slave, to the log ("get 0x2000", "set 0x0", "set refused",
 * "close"), so a test can see what a tool did to the driver and in which order.
 *
 * Under the simulator, every byte written to a pty slave is counted, per
 * device, in the simulator's count file (shared by all the processes on the
 * port), and each message carries the count: the simulator reads what the
 * pty has yet to hand it before it acts on a report or a drain. Whether an fd
 * is a pty slave is found on its first write and kept until it is closed.
 *
 * Everything else passes through untouched; so does a modem-line call on any
 * file that is not a pty slave, or on one that has hung up (the simulator
 * unplugged it: the real call's EIO stands). No constructors, no stdio. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif

#include "sim/LineProtocol.h"

#define EXPORT __attribute__((visibility("default")))

/* How long a report may wait for the simulator before it is given up. */
#define ACK_TIMEOUT_MS 10000

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);
typedef int (*tcdrain_fn)(int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);

static void* next_symbol(const char* name, void** cache) {
    void* fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        fn = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

static void *real_ioctl_ptr, *real_close_ptr, *real_tcdrain_ptr, *real_write_ptr, *real_dup2_ptr, *real_dup3_ptr;
#define REAL_IOCTL ((ioctl_fn)next_symbol("ioctl", &real_ioctl_ptr))
#define REAL_CLOSE ((close_fn)next_symbol("close", &real_close_ptr))
#define REAL_TCDRAIN ((tcdrain_fn)next_symbol("tcdrain", &real_tcdrain_ptr))
#define REAL_WRITE ((write_fn)next_symbol("write", &real_write_ptr))
#define REAL_DUP2 ((dup2_fn)next_symbol("dup2", &real_dup2_ptr))
#define REAL_DUP3 ((dup3_fn)next_symbol("dup3", &real_dup3_ptr))

/* ---- which files are pty slaves -------------------------------------------- */

static int pty_slave_device(int fd, uint64_t* device) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
#ifdef __linux__
    /* Unix98 pty slaves: majors 136 to 143. */
    unsigned major_number = major(st.st_rdev);
    if (major_number < 136 || major_number > 143) return 0;
#else
    char name[64];
    if (ttyname_r(fd, name, sizeof name) != 0) return 0;
    if (strncmp(name, "/dev/pts/", 9) != 0 && strncmp(name, "/dev/ttys", 9) != 0) return 0;
#endif
    *device = (uint64_t)st.st_rdev;
    return 1;
}

/* Per fd below FD_CACHE: unknown (0), no pty slave, or the slave's st_rdev,
 * found on the first call that asks and forgotten when the fd closes or is
 * replaced (close, dup2, dup3), so that a port's calls cost no fstat each. */
#define FD_CACHE 1024
#define FD_NO_PTY UINT64_MAX
static uint64_t fd_devices[FD_CACHE];

static void forget_fd(int fd) {
    if (fd >= 0 && fd < FD_CACHE) __atomic_store_n(&fd_devices[fd], 0, __ATOMIC_RELEASE);
}

/* pty_slave_device, through that cache. */
static int known_pty_slave(int fd, uint64_t* device) {
    if (fd < 0 || fd >= FD_CACHE) return pty_slave_device(fd, device);
    uint64_t known = __atomic_load_n(&fd_devices[fd], __ATOMIC_ACQUIRE);
    if (known == 0) {
        const int saved_errno = errno;
        if (!pty_slave_device(fd, &known)) known = FD_NO_PTY;
        errno = saved_errno;
        __atomic_store_n(&fd_devices[fd], known, __ATOMIC_RELEASE);
    }
    *device = known;
    return known != FD_NO_PTY;
}

#define MAX_DEVICES 16

/* ---- bytes written, per device -------------------------------------------- */

/* ---- the simulators ------------------------------------------------------ */

#define MAX_SIMS 16
#define SOCKET_PATH_SIZE sizeof(((struct sockaddr_un*)0)->sun_path)

struct simulator {
    char path[SOCKET_PATH_SIZE];
    struct vantrel_lines_count* count; /* its count file, mapped; NULL when there is none */
    pthread_mutex_t lock;              /* one conversation at a time on its socket */
    int socket;
    pid_t socket_pid;
    /* Its line-errors file as last read, while its errorsChanged stays at
     * errors_read (0: not read yet); under errors_lock. */
    pthread_mutex_t errors_lock;
    uint32_t errors_read;
    int errors_known; /* the file held counts for its pty */
    unsigned long long errors[4];
};
static struct simulator sims[MAX_SIMS];
static int sim_count;
static pthread_once_t sims_found = PTHREAD_ONCE_INIT;

static struct vantrel_lines_count* map_count_file(const char* socket_path);

/* The sockets that VANTREL_SIM_LINES names, once. */
static void find_simulators(void) {
    const char* list = getenv(VANTREL_LINES_ENV);
    if (list == NULL) return;
    while (*list != '\0' && sim_count < MAX_SIMS) {
        const char* end = strchr(list, ':');
        const size_t length = end != NULL ? (size_t)(end - list) : strlen(list);
        if (length > 0 && length < SOCKET_PATH_SIZE) {
            struct simulator* sim = &sims[sim_count++];
            memcpy(sim->path, list, length);
            sim->path[length] = '\0';
            sim->count = map_count_file(sim->path);
            pthread_mutex_init(&sim->lock, NULL);
            pthread_mutex_init(&sim->errors_lock, NULL);
            sim->socket = -1;
        }
        if (end == NULL) break;
        list = end + 1;
    }
}

static int simulators(void) {
    pthread_once(&sims_found, find_simulators);
    return sim_count;
}

/* The simulator of `device`: the only one, or the one whose count file names
 * it; NULL when none does. */
static struct simulator* simulator_for(uint64_t device) {
    const int n = simulators();
    if (n == 1) return &sims[0];
    for (int i = 0; i < n; ++i) {
        if (sims[i].count != NULL && __atomic_load_n(&sims[i].count->device, __ATOMIC_ACQUIRE) == device) {
            return &sims[i];
        }
    }
    return NULL;
}

/* ---- bytes written, per device -------------------------------------------- */

/* Counting is for a process under a simulator only; the rest never look
 * further than this. */
enum { COUNT_UNKNOWN, COUNT_OFF, COUNT_ON };
static int counting = COUNT_UNKNOWN;

struct device_count {
    uint64_t device; /* 0: free */
    uint32_t written;
};
/* For any other pty, or with no count file: this process's bytes alone. */
static struct device_count own_counts[MAX_DEVICES];

/* The file beside the socket, mapped shared; NULL if it is not there. */
static struct vantrel_lines_count* map_count_file(const char* socket_path) {
    char path[SOCKET_PATH_SIZE + sizeof VANTREL_LINES_COUNT_SUFFIX];
    const size_t length = strlen(socket_path);
    if (length + sizeof VANTREL_LINES_COUNT_SUFFIX > sizeof path) return NULL;
    memcpy(path, socket_path, length); /* NOLINT(bugprone-not-null-terminated-result): the suffix's copy ends it */
    memcpy(path + length, VANTREL_LINES_COUNT_SUFFIX, sizeof VANTREL_LINES_COUNT_SUFFIX);
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return NULL;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(struct vantrel_lines_count)) {
        map = mmap(NULL, sizeof(struct vantrel_lines_count), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    REAL_CLOSE(fd);
    if (map == MAP_FAILED) return NULL;
    struct vantrel_lines_count* count = map;
    if (__atomic_load_n(&count->magic, __ATOMIC_ACQUIRE) != VANTREL_LINES_COUNT_MAGIC) {
        munmap(map, sizeof *count);
        return NULL;
    }
    return count;
}

/* Whether this process counts: it does under a simulator. */
static int is_counting(void) {
    int state = __atomic_load_n(&counting, __ATOMIC_ACQUIRE);
    if (state != COUNT_UNKNOWN) return state == COUNT_ON;
    state = simulators() > 0 ? COUNT_ON : COUNT_OFF;
    __atomic_store_n(&counting, state, __ATOMIC_RELEASE);
    return state == COUNT_ON;
}

/* The count for `device`, NULL if there is no room for one more. */
static uint32_t* counter_of(uint64_t device) {
    for (int i = 0; i < simulators(); ++i) {
        struct vantrel_lines_count* shared = sims[i].count;
        if (shared != NULL && shared->device == device) return &shared->written;
    }
    for (int i = 0; i < MAX_DEVICES; ++i) {
        uint64_t slot = __atomic_load_n(&own_counts[i].device, __ATOMIC_ACQUIRE);
        if (slot == 0 &&
            __atomic_compare_exchange_n(&own_counts[i].device, &slot, device, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            return &own_counts[i].written;
        }
        if (slot == device) return &own_counts[i].written;
    }
    return NULL;
}

/* What has been written to `device` so far, for a message about it. */
static uint32_t written_to(uint64_t device) {
    uint32_t* counter = is_counting() ? counter_of(device) : NULL;
    return counter != NULL ? __atomic_load_n(counter, __ATOMIC_ACQUIRE) : 0;
}

static void count_written(int fd, size_t count) {
    if (!is_counting()) return;
    int saved_errno = errno;
    uint64_t device;
    uint32_t* counter = known_pty_slave(fd, &device) ? counter_of(device) : NULL;
    if (counter != NULL) __atomic_add_fetch(counter, (uint32_t)count, __ATOMIC_RELEASE);
    errno = saved_errno;
}

/* ---- line state, per device, and the fds that set it ------------------------ */

#define MAX_FDS 64

struct device_lines {
    uint64_t device;
    unsigned lines; /* VANTREL_LINE_* */
    int used;
    int serial_known; /* serial_flags has been set up */
    int serial_flags; /* ASYNC_* of the played serial driver */
};

struct tracked_fd {
    int fd;
    uint64_t device;
};

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static struct device_lines devices[MAX_DEVICES];
static struct tracked_fd fds[MAX_FDS];
static int tracked_count; /* read without the lock by close() as a fast path */

/* Both lines low until the host sets them, like a port nobody has raised. */
static struct device_lines* lines_of(uint64_t device) {
    struct device_lines* free_slot = NULL;
    for (int i = 0; i < MAX_DEVICES; ++i) {
        if (devices[i].used && devices[i].device == device) return &devices[i];
        if (!devices[i].used && free_slot == NULL) free_slot = &devices[i];
    }
    if (free_slot == NULL) free_slot = &devices[0]; /* more ptys than anyone drives: reuse */
    free_slot->device = device;
    free_slot->lines = 0;
    free_slot->used = 1;
    free_slot->serial_known = 0;
    free_slot->serial_flags = 0;
    return free_slot;
}

static void track(int fd, uint64_t device) {
    int free_index = -1;
    for (int i = 0; i < MAX_FDS; ++i) {
        if (fds[i].fd == fd + 1) { /* stored as fd + 1 so that zeroed means free */
            fds[i].device = device;
            return;
        }
        if (fds[i].fd == 0 && free_index < 0) free_index = i;
    }
    if (free_index < 0) return;
    fds[free_index].fd = fd + 1;
    fds[free_index].device = device;
    __atomic_add_fetch(&tracked_count, 1, __ATOMIC_RELEASE);
}

/* ---- the simulator's socket ------------------------------------------------- */

static void drop_socket(struct simulator* sim) {
    if (sim->socket >= 0) REAL_CLOSE(sim->socket);
    sim->socket = -1;
}

static int connect_simulator(struct simulator* sim) {
    if (sim->socket >= 0 && sim->socket_pid == getpid()) return sim->socket;
    /* After a fork the child must not share its parent's conversation. */
    if (sim->socket >= 0) drop_socket(sim);

    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, sim->path, sizeof address.sun_path);

    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int r;
    do {
        r = connect(s, (struct sockaddr*)&address, sizeof address);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        REAL_CLOSE(s);
        return -1;
    }
    sim->socket = s;
    sim->socket_pid = getpid();
    return s;
}

/* The moment of a call, before it waits for any lock. */
static struct timespec call_made(void) {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

/* Sends one message to the device's simulator and waits for its
 * acknowledgement; `made` is when the host made the call. A simulator that is
 * not there (or gone) leaves the lines to this library alone. Keeps errno.
 *
 * With `held` (state_lock, under which the caller changed the lines), the lock
 * is let go once the simulator's own is taken: the changes of one port reach
 * its simulator in the order they were made, and while a simulator is slow to
 * answer, only the ports it plays wait for it. */
static void tell_simulator(uint32_t kind, uint64_t device, unsigned lines, struct timespec made,
                           pthread_mutex_t* held) {
    int saved_errno = errno;
    struct simulator* sim = simulator_for(device);
    if (sim == NULL) {
        if (held != NULL) pthread_mutex_unlock(held);
        errno = saved_errno;
        return;
    }
    pthread_mutex_lock(&sim->lock);
    if (held != NULL) pthread_mutex_unlock(held);
    int s = connect_simulator(sim);
    if (s >= 0) {
        struct vantrel_lines_message message;
        memset(&message, 0, sizeof message);
        message.magic = VANTREL_LINES_MAGIC;
        message.kind = kind;
        message.device = device;
        message.lines = lines;
        message.written = written_to(device);
        message.madeAtNs = (uint64_t)made.tv_sec * 1000000000u + (uint64_t)made.tv_nsec;

        const char* bytes = (const char*)&message;
        size_t sent = 0;
        int ok = 1;
        while (ok && sent < sizeof message) {
            ssize_t n = send(s, bytes + sent, sizeof message - sent, MSG_NOSIGNAL);
            if (n > 0) sent += (size_t)n;
            else if (n < 0 && errno == EINTR) continue;
            else ok = 0;
        }
        while (ok) {
            struct pollfd p = {s, POLLIN, 0};
            int ready = poll(&p, 1, ACK_TIMEOUT_MS);
            if (ready < 0 && errno == EINTR) continue;
            unsigned char ack = 0;
            ssize_t n = ready > 0 ? recv(s, &ack, 1, 0) : -1;
            if (n < 0 && errno == EINTR) continue;
            ok = n == 1 && ack == VANTREL_LINES_ACK;
            break;
        }
        if (!ok) drop_socket(sim);
    }
    pthread_mutex_unlock(&sim->lock);
    errno = saved_errno;
}

/* ---- the interposed calls ----------------------------------------------------- */

static int is_modem_request(unsigned long request) {
    return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC;
}

static unsigned from_tiocm(int bits) {
    return ((bits & TIOCM_DTR) ? VANTREL_LINE_DTR : 0u) | ((bits & TIOCM_RTS) ? VANTREL_LINE_RTS : 0u);
}

static int to_tiocm(unsigned lines) {
    return ((lines & VANTREL_LINE_DTR) ? TIOCM_DTR : 0) | ((lines & VANTREL_LINE_RTS) ? TIOCM_RTS : 0);
}

static int modem_ioctl(int fd, unsigned long request, void* arg) {
    const struct timespec made = call_made();
    int saved_errno = errno;
    int r = REAL_IOCTL(fd, request, arg);
    if (r == 0) return r; /* a port with real lines */
    int error = errno;
    uint64_t device;
    /* EIO is a hung-up pty (unplugged): that is the answer a real port gives. */
    if ((error != ENOTTY && error != EINVAL) || !known_pty_slave(fd, &device)) {
        errno = error;
        return r;
    }
    if (arg == NULL) {
        errno = EFAULT;
        return -1;
    }

    pthread_mutex_lock(&state_lock);
    struct device_lines* state = lines_of(device);
    if (request == TIOCMGET) {
        *(int*)arg = to_tiocm(state->lines);
    } else {
        const unsigned bits = from_tiocm(*(const int*)arg);
        if (request == TIOCMSET) state->lines = bits;
        else if (request == TIOCMBIS) state->lines |= bits;
        else state->lines &= ~bits;
        track(fd, device);
        tell_simulator(VANTREL_LINES_REPORT, device, state->lines, made, &state_lock);
        errno = saved_errno;
        return 0;
    }
    pthread_mutex_unlock(&state_lock);
    errno = saved_errno;
    return 0;
}

/* A drain waits for the wire: it holds only its own simulator's socket, so
 * other ports go on meanwhile. */
static void drain_simulated(int fd) {
    uint64_t device;
    if (getenv(VANTREL_LINES_ENV) == NULL || !known_pty_slave(fd, &device)) return;
    tell_simulator(VANTREL_LINES_DRAIN, device, 0, call_made(), NULL);
}

/* ---- the transmit queue ------------------------------------------------------ */

/* A pty's output queue empties as soon as the simulator reads it, long before
 * the bytes have crossed its 9600-baud wire. On the simulator's own pty,
 * TIOCOUTQ gives the bytes still to cross it instead, and TIOCSERGETLSR says
 * the transmitter is empty only once none are left: what a UART's driver says,
 * and what Wine's wait for an empty transmit queue asks. 0 when it answered. */
static int queue_ioctl(int fd, unsigned long request, void* arg) {
    uint64_t device;
    if (!is_counting() || arg == NULL || !known_pty_slave(fd, &device)) return -1;
    const struct simulator* sim = simulator_for(device);
    struct vantrel_lines_count* shared = sim != NULL ? sim->count : NULL;
    if (shared == NULL || shared->device != device) return -1;
    const int32_t queued = (int32_t)(__atomic_load_n(&shared->written, __ATOMIC_ACQUIRE) -
                                     __atomic_load_n(&shared->sent, __ATOMIC_ACQUIRE));
    const int left = queued > 0 ? (int)queued : 0;
    if (request == TIOCOUTQ) {
        *(int*)arg = left;
    } else {
        *(unsigned int*)arg = left == 0 ? TIOCSER_TEMT : 0u;
    }
    return 0;
}

/* ---- line-error counts -------------------------------------------------------- */

#ifdef TIOCGICOUNT
/* Reads the counts in the simulator's file for `device`: 1 with the four
 * numbers, else 0. */
static int read_counts(const struct simulator* sim, uint64_t device, unsigned long long values[4]) {
    const char* path = sim->path;
    const char* slash = strrchr(path, '/');
    if (slash == NULL) return 0;
    char name[512];
    const size_t dir_length = (size_t)(slash - path) + 1;
    if (dir_length + sizeof VANTREL_LINE_ERRORS_FILE > sizeof name) return 0;
    memcpy(name, path, dir_length);
    memcpy(name + dir_length, VANTREL_LINE_ERRORS_FILE, sizeof VANTREL_LINE_ERRORS_FILE);

    int f = open(name, O_RDONLY | O_CLOEXEC);
    if (f < 0) return 0;
    char text[VANTREL_LINE_ERRORS_MAX + 1];
    size_t length = 0;
    for (;;) {
        ssize_t n = read(f, text + length, VANTREL_LINE_ERRORS_MAX - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += (size_t)n;
        if (length == VANTREL_LINE_ERRORS_MAX) break;
    }
    REAL_CLOSE(f);
    text[length] = '\0';

    unsigned long long numbers[6];
    int count = 0;
    const char* p = text;
    while (count < 6) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') break;
        unsigned long long v = 0;
        while (*p >= '0' && *p <= '9') v = v * 10 + (unsigned long long)(*p++ - '0');
        numbers[count++] = v;
    }
    if (count != 5 || numbers[0] != device) return 0;
    for (int i = 0; i < 4; ++i) values[i] = numbers[i + 1];
    return 1;
}

/* The simulator's counts for `device`: 1 with the four numbers, else 0. The
 * link asks before every exchange and every turn of the line; the file is
 * read again only once the simulator has counted a replacement of it, where
 * it counts them and the device is its own pty. */
static int simulated_counts(uint64_t device, unsigned long long values[4]) {
    struct simulator* sim = simulator_for(device);
    if (sim == NULL) return 0;
    const struct vantrel_lines_count* shared = sim->count;
    const uint32_t changed =
        shared != NULL && shared->device == device ? __atomic_load_n(&shared->errorsChanged, __ATOMIC_ACQUIRE) : 0;
    if (changed == 0) return read_counts(sim, device, values);
    pthread_mutex_lock(&sim->errors_lock);
    if (sim->errors_read != changed) {
        /* A replacement after `changed` was read counts again: the next call reads once more. */
        sim->errors_known = read_counts(sim, device, sim->errors);
        sim->errors_read = changed;
    }
    const int known = sim->errors_known;
    if (known) memcpy(values, sim->errors, sizeof sim->errors);
    pthread_mutex_unlock(&sim->errors_lock);
    return known;
}

static int counts_ioctl(int fd, void* arg) {
    int r = REAL_IOCTL(fd, TIOCGICOUNT, arg);
    if (r == 0) return r; /* a driver that counts */
    int error = errno;
    uint64_t device;
    unsigned long long values[4];
    if ((error != ENOTTY && error != EINVAL) || arg == NULL || !known_pty_slave(fd, &device) ||
        !simulated_counts(device, values)) {
        errno = error;
        return r;
    }
    struct serial_icounter_struct* counts = (struct serial_icounter_struct*)arg;
    memset(counts, 0, sizeof *counts);
    counts->frame = (int)values[0];
    counts->parity = (int)values[1];
    counts->overrun = (int)values[2];
    counts->brk = (int)values[3];
    return 0;
}
#endif

/* ---- a serial driver's flags, when a test asks for them ---------------------- */

#define SERIAL_LOG_ENV "VANTREL_SIM_SERIAL_LOG"
#define SERIAL_FLAGS_ENV "VANTREL_SIM_SERIAL_FLAGS"
#define SERIAL_REFUSE_ENV "VANTREL_SIM_SERIAL_REFUSE"

static const char* serial_log(void) {
    const char* path = getenv(SERIAL_LOG_ENV);
    return path != NULL && path[0] != '\0' ? path : NULL;
}

/* Appends "what[ 0xHEX]\n" to the log. Keeps errno. */
static void log_serial(const char* path, const char* what, int with_value, unsigned value) {
    int saved_errno = errno;
    char line[64];
    size_t n = 0;
    while (*what != '\0' && n < 40) line[n++] = *what++;
    if (with_value) {
        char digits[8];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xFu];
            value >>= 4;
        } while (value != 0 && count < 8);
        line[n++] = ' ';
        line[n++] = '0';
        line[n++] = 'x';
        while (count > 0) line[n++] = digits[--count];
    }
    line[n++] = '\n';
    int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log >= 0) {
        ssize_t ignored = write(log, line, n);
        (void)ignored;
        REAL_CLOSE(log);
    }
    errno = saved_errno;
}

#ifdef TIOCGSERIAL
static int is_serial_request(unsigned long request) { return request == TIOCGSERIAL || request == TIOCSSERIAL; }

static int serial_ioctl(int fd, unsigned long request, void* arg) {
    const char* path = serial_log();
    uint64_t device;
    if (path == NULL || !pty_slave_device(fd, &device)) return REAL_IOCTL(fd, request, arg);
    if (arg == NULL) {
        errno = EFAULT;
        return -1;
    }
    struct serial_struct* settings = (struct serial_struct*)arg;
    int r = 0;
    pthread_mutex_lock(&state_lock);
    struct device_lines* state = lines_of(device);
    if (!state->serial_known) {
        const char* initial = getenv(SERIAL_FLAGS_ENV);
        state->serial_flags = initial != NULL ? (int)strtoul(initial, NULL, 16) : 0;
        state->serial_known = 1;
    }
    if (request == TIOCGSERIAL) {
        memset(settings, 0, sizeof *settings);
        settings->type = PORT_16550A;
        settings->flags = state->serial_flags;
        settings->baud_base = 115200;
        settings->xmit_fifo_size = 16;
        log_serial(path, "get", 1, (unsigned)settings->flags);
    } else {
        const char* refuse = getenv(SERIAL_REFUSE_ENV);
        if (refuse != NULL && strcmp(refuse, "1") == 0) {
            log_serial(path, "set refused", 0, 0);
            errno = EPERM;
            r = -1;
        } else {
            state->serial_flags = settings->flags;
            log_serial(path, "set", 1, (unsigned)settings->flags);
        }
    }
    pthread_mutex_unlock(&state_lock);
    return r;
}
#endif

EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);

    if (is_modem_request(request)) return modem_ioctl(fd, request, arg);
#ifdef TIOCGICOUNT
    if (request == TIOCGICOUNT) {
        int saved_errno = errno;
        int r = counts_ioctl(fd, arg);
        if (r == 0) errno = saved_errno;
        return r;
    }
#endif
#ifdef TIOCGSERIAL
    if (is_serial_request(request)) return serial_ioctl(fd, request, arg);
#endif
#ifdef TIOCSERGETLSR
    if (request == TIOCOUTQ || request == TIOCSERGETLSR) {
        int saved_errno = errno;
        if (queue_ioctl(fd, request, arg) == 0) {
            errno = saved_errno;
            return 0;
        }
        errno = saved_errno;
    }
#endif
    int r = REAL_IOCTL(fd, request, arg);
    /* TCSBRK with a non-zero argument is tcdrain. */
    if (r == 0 && request == TCSBRK && (uintptr_t)arg != 0) drain_simulated(fd);
    return r;
}

EXPORT ssize_t write(int fd, const void* bytes, size_t count) {
    const ssize_t n = REAL_WRITE(fd, bytes, count);
    if (n > 0 && __atomic_load_n(&counting, __ATOMIC_RELAXED) != COUNT_OFF) count_written(fd, (size_t)n);
    return n;
}

/* The fd that is replaced may be another file from now on. */
EXPORT int dup2(int from, int to) {
    const int r = REAL_DUP2(from, to);
    if (r >= 0) forget_fd(r);
    return r;
}

EXPORT int dup3(int from, int to, int flags) {
    const int r = REAL_DUP3(from, to, flags);
    if (r >= 0) forget_fd(r);
    return r;
}

EXPORT int tcdrain(int fd) {
    int r = REAL_TCDRAIN(fd);
    if (r == 0) drain_simulated(fd);
    return r;
}

/* When the last fd of a pty that set lines closes, the lines drop if the
 * terminal hangs up on close (HUPCL), as a real port's would. */
EXPORT int close(int fd) {
    const char* path = serial_log();
    uint64_t slave;
    if (path != NULL && fd >= 0 && pty_slave_device(fd, &slave)) log_serial(path, "close", 0, 0);
    if (__atomic_load_n(&tracked_count, __ATOMIC_ACQUIRE) > 0 && fd >= 0) {
        const struct timespec made = call_made();
        int dropped = 0;
        uint64_t dropped_device = 0;
        pthread_mutex_lock(&state_lock);
        for (int i = 0; i < MAX_FDS; ++i) {
            if (fds[i].fd != fd + 1) continue;
            const uint64_t device = fds[i].device;
            fds[i].fd = 0;
            __atomic_sub_fetch(&tracked_count, 1, __ATOMIC_RELEASE);
            int others = 0;
            for (int j = 0; j < MAX_FDS; ++j) {
                uint64_t other;
                if (fds[j].fd != 0 && fds[j].device == device && pty_slave_device(fds[j].fd - 1, &other) &&
                    other == device) {
                    others = 1;
                }
            }
            struct termios t;
            struct device_lines* state = lines_of(device);
            if (!others && state->lines != 0 && tcgetattr(fd, &t) == 0 && (t.c_cflag & HUPCL)) {
                state->lines = 0;
                dropped = 1;
                dropped_device = device;
            }
            break;
        }
        if (dropped) {
            tell_simulator(VANTREL_LINES_REPORT, dropped_device, 0, made, &state_lock);
        } else {
            pthread_mutex_unlock(&state_lock);
        }
    }
    const int r = REAL_CLOSE(fd);
    forget_fd(fd);
    return r;
}
