// Preloaded into a run of the program (LD_PRELOAD), never linked into it. It stands between the
// program and the C library for the calls that reach files, and:
// - QUENDRIL_TEST_TRACE=<file>: writes each such call, with its result, as one line of <file>
//   (QUENDRIL_TEST_TRACE_DATA=1 adds the bytes of every write);
// - QUENDRIL_TEST_STOP=<rule>[;<rule>...]: stops the process (SIGSTOP) where a rule says, so a
//   test decides an instant by what the run has done; a rule is "before|after <call> <name> <n>";
// - QUENDRIL_TEST_FAIL=<call> <name> <n> <errno>[;...]: the n-th such call fails, not done;
// - QUENDRIL_TEST_SHORT=write <name> <n> <bytes>: the n-th such write writes at most <bytes>,
//   as a write to a slow terminal may;
// - QUENDRIL_TEST_CLOCK=virtual: a sleep takes no time and the monotonic clock moves only by
//   the sleeps, so a wait of hours passes at once and exactly; QUENDRIL_TEST_CLOCK_SCALE=<n>
//   makes each sleep move it n times as far, so that a wait of a day needs few sleeps.
// <call> is open, create, read, write, fsync, rename, unlink, truncate, close, chmod, sleep,
// change (anything that changes a file or a directory) or any; <name> is a file's last path
// component, a prefix of one ending in '*', '*' alone, or @<fd> for a descriptor (@1, standard
// output). For sleep, <name> is '*' and the rule
// "after sleep * <seconds>" stops once the sleeps add up to that many seconds.
// The trace and the controls use system calls directly, so that they never call themselves.

// The fortified forms of read and pread are inline wrappers in the headers; this file defines
// the functions themselves.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------------------------
// The controls, read once from the environment.

enum class Call {
    // The kind is what rules are matched on, while the word in the trace comes from Event::call.
    // The two can differ: a symlink is of kind Link but is traced as "symlink".
    Open,
    Create,
    Read,
    Write,
    Fsync,
    Rename,
    Unlink,
    Truncate,
    Close,
    Chmod,
    Sleep,
    Mkdir,
    Link,
    Other
};

// One parsed control. It fires once: seen counts the matching calls, and when it equals count the
// rule is marked done and matches nothing more. Since seen is raised before it is compared, a
// count of 0 does not fire on calls.
struct Rule {
    bool used = false;
    bool after = false;
    char call[16] = {};
    char name[256] = {};
    long long count = 0;  // the n-th matching call; for sleeps, nanoseconds slept
    long long seen = 0;
    bool done = false;
};

// Rules beyond the eighth in a list are ignored.
constexpr int max_rules = 8;
Rule stop_rules[max_rules];
Rule fail_rules[max_rules];
// Runs parallel to fail_rules: fail_errnos[i] belongs to fail_rules[i], so the two must be filled
// with the same index.
long long fail_errnos[max_rules] = {};
// The errno value of the call that is failing now.
thread_local long long fail_errno = 0;
Rule short_rule;
long long short_bytes = 0;
// Stays -1 when no trace is asked for or its file cannot be opened, and write_trace then does
// nothing. The rules work either way.
int trace_fd = -1;
bool trace_data = false;
bool virtual_clock = false;
long long clock_scale = 1;
// Nanoseconds the virtual clock has moved, already multiplied by clock_scale. The virtual time is
// clock_start_ns plus this sum, so it stands still between sleeps.
std::atomic<long long> slept_ns{0};
long long clock_start_ns = 0;

// The controls hold their defaults until start has run. Every traced call reaches ensure_started
// through before_call, and the clock functions call it themselves, so no control may be read ahead
// of that point.
pthread_once_t started = PTHREAD_ONCE_INIT;
// Numbers the trace lines. Threads may append their lines in another order than they took their
// numbers, so the first field of a line gives the order, not its place in the file.
std::atomic<long long> sequence{0};

// The file each descriptor was opened on, as the program named it.
struct OpenFile {
    // Set last and cleared first when an entry changes; the other fields mean something only while
    // it is true.
    std::atomic<bool> used{false};
    char kind = 'o';  // f regular, d directory, o other
    unsigned long long device = 0, inode = 0;
    char path[PATH_MAX] = {};
};
// Descriptors from 1024 up are still traced, but without a path, kind or inode, so of the name
// patterns only '*' and '@<fd>' can match them.
constexpr int max_fds = 1024;
OpenFile open_files[max_fds];

// Copies text into out, which holds `room` bytes; false (and out empty) when it does not fit.
bool copy_text(char* out, std::size_t room, const char* text) {
    const std::size_t length = std::strlen(text);
    if (length + 1 > room) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text, length + 1);
    return true;
}

// Reads one rule from text. With with_when the form is "before|after <call> <name> <n>"; without
// it, "<call> <name> <n> <value>", and value must then point to somewhere to store the last
// number. The rule is marked used only once everything has parsed, so a rejected text leaves the
// slot inactive and the caller can fill it again.
bool parse_rule(const char* text, Rule& rule, bool with_when, long long* value = nullptr) {
    char when[16] = {};
    int fields = 0;
    if (with_when) {
        // The widths are one less than the arrays, which leaves room for the terminating zero that
        // sscanf adds.
        fields =
            std::sscanf(text, " %15s %15s %255s %lld", when, rule.call, rule.name, &rule.count);
        if (fields != 4) return false;
        rule.after = std::strcmp(when, "after") == 0;
        if (!rule.after && std::strcmp(when, "before") != 0) return false;
    } else {
        fields =
            std::sscanf(text, " %15s %255s %lld %lld", rule.call, rule.name, &rule.count, value);
        if (fields != 4) return false;
    }
    rule.used = true;
    return true;
}

// Runs once, inside pthread_once. It must not call open, clock_gettime or another function defined
// below: those call ensure_started, and entering pthread_once again from its own routine would
// hang. That is why the trace file and the clock are reached by direct system calls.
void start() {
    if (const char* path = std::getenv("QUENDRIL_TEST_TRACE"); path != nullptr && *path != '\0') {
        // O_APPEND puts each write at the end of the file, so lines from several threads or
        // processes do not overwrite each other. O_CLOEXEC keeps the descriptor from leaking into
        // programs the run executes.
        trace_fd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
    if (const char* data = std::getenv("QUENDRIL_TEST_TRACE_DATA")) {
        trace_data = std::strcmp(data, "1") == 0;
    }
    if (const char* clock = std::getenv("QUENDRIL_TEST_CLOCK")) {
        virtual_clock = std::strcmp(clock, "virtual") == 0;
    }
    if (const char* scale = std::getenv("QUENDRIL_TEST_CLOCK_SCALE")) {
        // atoll gives 0 for text that is not a number, and the maximum turns that, 0 and negative
        // values into 1, so a sleep cannot leave the clock standing or move it back.
        clock_scale = std::max(1LL, std::atoll(scale));
    }
    if (const char* stops = std::getenv("QUENDRIL_TEST_STOP")) {
        // strtok_r writes into the string it splits, so it works on a copy and the environment
        // stays as it was. A value of 2048 bytes or more does not fit, leaves the copy empty and
        // so gives no rules.
        char copy[2048];
        copy_text(copy, sizeof copy, stops);
        int n = 0;
        char* save = nullptr;
        for (char* part = strtok_r(copy, ";", &save); part != nullptr && n < max_rules;
             part = strtok_r(nullptr, ";", &save)) {
            if (parse_rule(part, stop_rules[n], true)) {
                // parse_rule has read the number as a whole count, which for sleeps must become
                // nanoseconds. The text is read again as a fraction: "after sleep * 1.5" first
                // gives count 1, then 1500000000.
                if (std::strcmp(stop_rules[n].call, "sleep") == 0) {
                    // Seconds, perhaps with a fraction, for sleep rules.
                    double seconds = 0;
                    char ignored[16], call[16], name[256];
                    if (std::sscanf(part, " %15s %15s %255s %lf", ignored, call, name, &seconds) ==
                        4) {
                        stop_rules[n].count = static_cast<long long>(seconds * 1e9);
                    }
                }
                // Moves on only after a rule that parsed, so a malformed part takes up no slot.
                ++n;
            }
        }
    }
    if (const char* fails = std::getenv("QUENDRIL_TEST_FAIL")) {
        char copy[2048];
        copy_text(copy, sizeof copy, fails);
        int n = 0;
        char* save = nullptr;
        for (char* part = strtok_r(copy, ";", &save); part != nullptr && n < max_rules;
             part = strtok_r(nullptr, ";", &save)) {
            if (parse_rule(part, fail_rules[n], false, &fail_errnos[n])) ++n;
        }
    }
    if (const char* cut = std::getenv("QUENDRIL_TEST_SHORT")) {
        parse_rule(cut, short_rule, false, &short_bytes);
    }
    timespec now{};
    // Goes to the kernel for the real time, since the clock_gettime below would answer from the
    // value being set here. The virtual clock thus starts at the machine's own monotonic time.
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    clock_start_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void ensure_started() {
    pthread_once(&started, start);
}

// ---------------------------------------------------------------------------------------------
// The real functions.

template <class F>
F real(const char* name) {
    // RTLD_NEXT looks for the name in the libraries loaded after this one, which finds the C
    // library's function. A plain lookup would find the wrapper defined here, which would then
    // call itself without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Declares real_<name> as a static local, so the lookup is done on the first pass and reused
// afterwards. The name is turned into the string that is looked up, so it must be the exact
// symbol. The closing static_cast lets the macro be used as a statement with a semicolon.
#define REAL(name, type)                               \
    static const auto real_##name = real<type>(#name); \
    static_cast<void>(0)

// ---------------------------------------------------------------------------------------------
// What a call is about.

struct Event {
    // One call as the rules and the trace see it. The caller fills in what is known before the
    // call, hands it to before_call, adds the result and hands it to after_call. The defaults mark
    // what does not apply: -1 for numbers, '-' for the file kind, null for paths. The pointers are
    // borrowed, so what they point to must last until after_call returns.
    const char* call = "";
    Call kind = Call::Other;
    long long result = 0;
    int fd = -1;
    // Its meaning depends on the kind: the file position for reads and writes, the new length for
    // a truncate, the mode for a chmod and the nanoseconds asked for by a sleep.
    long long offset = -1;
    // The size asked for, which may be more than the result; for a sleep, the virtual clock's
    // total afterwards.
    long long count = -1;
    int flags = 0;
    unsigned mode = 0;
    char file_kind = '-';
    unsigned long long device = 0, inode = 0;
    const char* path = nullptr;
    const char* path2 = nullptr;
    const void* data = nullptr;
    std::size_t data_size = 0;
    // The event's place in the trace when taken before the call (-1: when it is written).
    long long sequence = -1;
};

const char* last_component(const char* path) {
    // An unknown path becomes an empty name, which '*' matches but an exact name or a longer
    // prefix does not.
    if (path == nullptr) return "";
    const char* slash = std::strrchr(path, '/');
    // "/a/b.txt" gives "b.txt". A path that ends in a slash gives an empty name.
    return slash == nullptr ? path : slash + 1;
}

bool name_matches(const char* pattern, const char* path) {
    if (std::strcmp(pattern, "*") == 0) return true;
    const char* name = last_component(path);
    const std::size_t length = std::strlen(pattern);
    // The star is left out of the comparison: "log*" compares three characters and matches both
    // "log" and "log.1".
    if (length > 0 && pattern[length - 1] == '*')
        return std::strncmp(name, pattern, length - 1) == 0;
    return std::strcmp(name, pattern) == 0;
}

bool changes_files(const Event& e) {
    switch (e.kind) {
        case Call::Create:
        case Call::Write:
        case Call::Rename:
        case Call::Unlink:
        case Call::Truncate:
        case Call::Chmod:
        case Call::Mkdir:
        case Call::Link:
            return true;
        case Call::Open:
            // Opening an existing file with O_TRUNC empties it, so it counts as a change although
            // nothing is created. Creating a file has its own kind above.
            return (e.flags & O_TRUNC) != 0;
        default:
            return false;
    }
}

const char* call_word(Call kind) {
    switch (kind) {
        case Call::Open:
            return "open";
        case Call::Create:
            return "create";
        case Call::Read:
            return "read";
        case Call::Write:
            return "write";
        case Call::Fsync:
            return "fsync";
        case Call::Rename:
            return "rename";
        case Call::Unlink:
            return "unlink";
        case Call::Truncate:
            return "truncate";
        case Call::Close:
            return "close";
        case Call::Chmod:
            return "chmod";
        case Call::Sleep:
            return "sleep";
        case Call::Mkdir:
            return "mkdir";
        case Call::Link:
            return "link";
        case Call::Other:
            return "other";
    }
    // Not reached for the listed kinds; it gives a value for a number outside the enumeration.
    return "other";
}

// Tests without counting: the callers raise seen themselves, because before rules, after rules and
// the short write are counted at different moments.
bool rule_matches(const Rule& rule, const Event& e) {
    if (!rule.used || rule.done) return false;
    const char* word = rule.call;
    const bool call_fits = std::strcmp(word, "any") == 0 ||
                           (std::strcmp(word, "change") == 0 && changes_files(e)) ||
                           std::strcmp(word, call_word(e.kind)) == 0 ||
                           // An open that creates is an open too.
                           (std::strcmp(word, "open") == 0 && e.kind == Call::Create);
    if (!call_fits) return false;
    // Before an open the descriptor is still -1, so "@5" can match that open only after it has
    // succeeded and returned 5.
    if (rule.name[0] == '@') return e.fd == std::atoi(rule.name + 1);
    // For calls with two names either one may match, so a rule on a rename can name the old file
    // or the new one.
    return name_matches(rule.name, e.path) ||
           (e.path2 != nullptr && name_matches(rule.name, e.path2));
}

void stop_here() {
    // SIGSTOP cannot be caught, blocked or ignored, and it stops all threads of the process. The
    // run goes on from here when it gets SIGCONT.
    syscall(SYS_kill, syscall(SYS_getpid), SIGSTOP);
}

// ---------------------------------------------------------------------------------------------
// The trace.

void append_escaped(char*& out, const char* text) {
    // A lone '-' stands for no text. A real '-' is escaped below, so a file called "-" appears as
    // "%2d" and cannot be confused with it.
    if (text == nullptr || *text == '\0') {
        *out++ = '-';
        return;
    }
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        // Spaces separate the fields and a newline ends the line, so both must be escaped, as must
        // '%' itself. Bytes outside printable ASCII are too: "a b" becomes "a%20b".
        if (*p <= 0x20 || *p >= 0x7f || *p == '%' || *p == '-') {
            *out++ = '%';
            *out++ = hex[*p >> 4];
            *out++ = hex[*p & 15];
        } else {
            *out++ = static_cast<char>(*p);
        }
    }
}

// Builds the whole line in memory first, so that it normally goes out in a single write and lines
// of different threads do not mix.
void write_trace(const Event& e) {
    if (trace_fd < 0) return;
    const std::size_t data_chars = trace_data && e.data != nullptr ? e.data_size * 2 : 0;
    // An escaped byte takes three characters, so two paths of less than PATH_MAX bytes each need
    // less than 6 * PATH_MAX. The 512 covers the numbers, which snprintf limits to 256, and the
    // separators. A new field in the line must be covered here as well.
    const std::size_t size = 6 * PATH_MAX + data_chars + 512;
    char* line = static_cast<char*>(std::malloc(size));
    if (line == nullptr) return;
    char* out = line;
    // A number taken before the call is kept; otherwise the line takes the next one now, after the
    // call has returned.
    const long long place = e.sequence >= 0 ? e.sequence : sequence.fetch_add(1);
    // Flags are printed in decimal, the mode in octal.
    out += std::snprintf(out, 256, "%lld %s %lld %d %lld %lld %d %o %c %llu %llu ", place,
                         e.call, e.result, e.fd, e.offset, e.count, e.flags, e.mode,
                         e.file_kind, e.device, e.inode);
    append_escaped(out, e.path);
    *out++ = ' ';
    append_escaped(out, e.path2);
    *out++ = ' ';
    // Records what was written, not what was asked for: with 100 bytes asked and a result of 10,
    // the field holds 20 hex digits. The result is at most data_size, so the digits fit the space
    // counted above.
    if (data_chars > 0 && e.result > 0) {
        static const char hex[] = "0123456789abcdef";
        const auto* bytes = static_cast<const unsigned char*>(e.data);
        for (long long i = 0; i < e.result; ++i) {
            *out++ = hex[bytes[i] >> 4];
            *out++ = hex[bytes[i] & 15];
        }
    } else {
        *out++ = '-';
    }
    *out++ = '\n';
    const char* at = line;
    while (at < out) {
        const long written = syscall(SYS_write, trace_fd, at, static_cast<std::size_t>(out - at));
        // An error gives up the rest of the line, so trouble with the trace does not stop the
        // program under test.
        if (written <= 0) break;
        at += written;
    }
    std::free(line);
}

// Before a call: stops, or says the call must fail.
bool before_call(const Event& e) {
    ensure_started();
    // Stops come ahead of failures: a call that a rule makes fail can still be stopped at first.
    for (Rule& rule : stop_rules) {
        if (rule.after || !rule_matches(rule, e)) continue;
        if (++rule.seen == rule.count) {
            rule.done = true;
            stop_here();
        }
    }
    // Every rule counts the call; the first whose count it reaches makes it fail.
    bool fails = false;
    for (int i = 0; i < max_rules; ++i) {
        Rule& rule = fail_rules[i];
        if (rule_matches(rule, e) && ++rule.seen == rule.count) {
            rule.done = true;
            if (!fails) fail_errno = fail_errnos[i];
            fails = true;
        }
    }
    // On false the callers leave without after_call, so the failed call gets no trace line and
    // does not count for after rules. virtual_sleep is the exception: it goes on regardless.
    return !fails;
}

void after_call(const Event& e) {
    // The line is written before any stop, so a test that finds the process stopped can already
    // read the call that stopped it.
    write_trace(e);
    for (Rule& rule : stop_rules) {
        if (!rule.after || !rule_matches(rule, e)) continue;
        if (++rule.seen == rule.count) {
            rule.done = true;
            stop_here();
        }
    }
}

long long failed() {
    errno = static_cast<int>(fail_errno);
    return -fail_errno;
}

long long result_of(long long value) {
    // Turns the C library's -1 into the negative errno: a missing file, ENOENT, gives -2. It must
    // run before anything else can change errno.
    return value < 0 ? -errno : value;
}

// ---------------------------------------------------------------------------------------------
// The descriptor table.

void absolute(const char* path, int dirfd, char* out) {
    if (path == nullptr) {
        out[0] = '\0';
        return;
    }
    if (path[0] == '/') {
        copy_text(out, PATH_MAX, path);
        return;
    }
    char base[PATH_MAX] = {};
    if (dirfd == AT_FDCWD) {
        if (syscall(SYS_getcwd, base, sizeof base) < 0) base[0] = '\0';
    } else if (dirfd >= 0 && dirfd < max_fds && open_files[dirfd].used.load()) {
        // A path relative to an open directory takes the name that directory was opened under, so
        // this depends on note_open having recorded it.
        copy_text(base, sizeof base, open_files[dirfd].path);
    }
    std::size_t length = std::strlen(base);
    // Leaves room for the separator and the terminating zero added below.
    if (length + 1 >= PATH_MAX) {
        out[0] = '\0';
        return;
    }
    std::memcpy(out, base, length);
    // A name of the directory itself, or one in the root: no second separator.
    if (path[0] == '.' && path[1] == '\0') {
        out[length] = '\0';
        return;
    }
    // A base of "/" already ends in the separator, so "x" becomes "/x" and not "//x".
    if (length == 0 || out[length - 1] != '/') out[length++] = '/';
    copy_text(out + length, PATH_MAX - length, path);
}

char kind_of(mode_t mode) {
    return S_ISREG(mode) ? 'f' : S_ISDIR(mode) ? 'd' : 'o';
}

// Entries are filled before they are marked used, and read without a lock: a signal handler
// that writes (the program's own, on SIGTERM) must never wait for one.
void note_open(int fd, const char* path) {
    if (fd < 0 || fd >= max_fds) return;
    struct stat st {};
    const bool known = syscall(SYS_fstat, fd, &st) == 0;
    OpenFile& file = open_files[fd];
    // A descriptor number can be reused, so the old entry is withdrawn before its fields are
    // overwritten.
    file.used.store(false);
    file.kind = known ? kind_of(st.st_mode) : 'o';
    file.device = known ? st.st_dev : 0;
    file.inode = known ? st.st_ino : 0;
    copy_text(file.path, sizeof file.path, path);
    // The release pairs with the acquire in describe_fd: a thread that sees used as true also sees
    // the fields stored before it.
    file.used.store(true, std::memory_order_release);
}

void forget_fd(int fd) {
    if (fd >= 0 && fd < max_fds) open_files[fd].used.store(false);
}

// The descriptor's file into the event; nullptr when the run did not open it (standard output,
// say).
const OpenFile* describe_fd(int fd, Event& e) {
    e.fd = fd;
    if (fd < 0 || fd >= max_fds) return nullptr;
    const OpenFile& file = open_files[fd];
    if (!file.used.load(std::memory_order_acquire)) return nullptr;
    e.file_kind = file.kind;
    e.device = file.device;
    e.inode = file.inode;
    // Points into the table and is not a copy.
    e.path = file.path;
    return &file;
}

bool exists(const char* path, struct stat& st) {
    // Does not follow a symbolic link, so a link counts as existing even when its target does not.
    return syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// ---------------------------------------------------------------------------------------------
// Opens.

using OpenAt = int (*)(int, const char*, int, ...);

// All forms of open and creat end here.
int traced_open(int dirfd, const char* path, int flags, mode_t mode) {
    REAL(openat, OpenAt);
    char full[PATH_MAX];
    absolute(path, dirfd, full);
    struct stat before {};
    // The kernel does not say whether an open created the file, so this looks before the call. It
    // must also come before before_call, because rules tell create from open.
    const bool was_there = exists(full, before);
    Event e;
    e.kind = (flags & O_CREAT) != 0 && !was_there ? Call::Create : Call::Open;
    e.call = call_word(e.kind);
    e.flags = flags;
    e.mode = mode;
    e.path = full;
    if (!before_call(e)) return static_cast<int>(failed());
    const int fd = real_openat(dirfd, path, flags, mode);
    e.result = result_of(fd);
    if (fd >= 0) {
        note_open(fd, full);
        // Adds the descriptor, kind and inode, which for a new file exist only now.
        describe_fd(fd, e);
    } else {
        // A failed open created nothing, so it is traced as an open and "after create" rules do
        // not count it.
        e.kind = Call::Open;
        e.call = "open";
    }
    after_call(e);
    return fd;
}

mode_t mode_argument(int flags, va_list& args) {
    // The mode is passed only with these flags, and reading an argument that was not passed is
    // undefined. O_TMPFILE contains the O_DIRECTORY bits, so all its bits must be compared;
    // otherwise opening a plain directory would seem to carry a mode.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        return static_cast<mode_t>(va_arg(args, int));
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Writes, reads, syncs and sizes.

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
using Write = ssize_t (*)(int, const void*, size_t);
using Pread = ssize_t (*)(int, void*, size_t, off_t);
using Read = ssize_t (*)(int, void*, size_t);
using FdOnly = int (*)(int);
using Ftruncate = int (*)(int, off_t);
using Fchmod = int (*)(int, mode_t);

ssize_t traced_write(int fd, const void* data, size_t size, off_t offset, bool positioned) {
    Event e;
    e.kind = Call::Write;
    e.call = "write";
    describe_fd(fd, e);
    e.count = static_cast<long long>(size);
    if (!before_call(e)) return static_cast<ssize_t>(failed());
    // Comes after before_call, so a write that a rule makes fail is not counted here. Event::count
    // keeps the size asked for: a write of 100 cut to 10 is traced with count 100 and result 10.
    if (rule_matches(short_rule, e) && ++short_rule.seen == short_rule.count) {
        short_rule.done = true;
        size = std::min(size, static_cast<size_t>(short_bytes));
    }
    ssize_t written;
    if (positioned) {
        REAL(pwrite, Pwrite);
        written = real_pwrite(fd, data, size, offset);
        e.offset = offset;
    } else {
        REAL(write, Write);
        written = real_write(fd, data, size);
        // lseek fails on a pipe or terminal and sets errno, which would hide the error of the
        // write itself, so errno is saved and put back.
        const int saved = errno;
        const long long now = syscall(SYS_lseek, fd, 0, SEEK_CUR);
        // The position has already moved, so the start is found backwards: 300 after writing 100
        // bytes means 200. This also holds for append mode, where the start is not known
        // beforehand. It is -1 when the write failed or the descriptor has no position.
        e.offset = written >= 0 && now >= 0 ? now - written : -1;
        errno = saved;
    }
    e.result = result_of(written);
    e.data = data;
    e.data_size = size;
    after_call(e);
    return written;
}

ssize_t traced_read(int fd, void* data, size_t size, off_t offset, bool positioned) {
    Event e;
    e.kind = Call::Read;
    e.call = "read";
    describe_fd(fd, e);
    e.count = static_cast<long long>(size);
    if (!before_call(e)) return static_cast<ssize_t>(failed());
    ssize_t got;
    if (positioned) {
        REAL(pread, Pread);
        got = real_pread(fd, data, size, offset);
        e.offset = offset;
    } else {
        // The offset stays -1 here: the trace gives a position only for positioned reads.
        REAL(read, Read);
        got = real_read(fd, data, size);
    }
    e.result = result_of(got);
    after_call(e);
    return got;
}

// Handles the calls that take a descriptor and at most one number. The number goes in as value and
// is traced as the offset: ftruncate to 4096 shows 4096, and fchmod to 0644 shows 420 there.
int traced_fd_call(int fd, Call kind, const char* name, long long value) {
    Event e;
    e.kind = kind;
    e.call = name;
    describe_fd(fd, e);
    e.offset = value;
    if (!before_call(e)) {
        // A close that fails still releases the descriptor, as the kernel's does.
        if (kind == Call::Close) {
            REAL(close, FdOnly);
            forget_fd(fd);
            static_cast<void>(real_close(fd));
        }
        return static_cast<int>(failed());
    }
    int result = -1;
    if (std::strcmp(name, "fsync") == 0 || std::strcmp(name, "fdatasync") == 0) {
        static const auto real_fsync = real<FdOnly>("fsync");
        static const auto real_fdatasync = real<FdOnly>("fdatasync");
        // The second letter tells them apart: 's' in "fsync", 'd' in "fdatasync". Both are traced
        // as "fsync".
        result = name[1] == 's' ? real_fsync(fd) : real_fdatasync(fd);
        e.call = "fsync";
    } else if (kind == Call::Truncate) {
        REAL(ftruncate, Ftruncate);
        result = real_ftruncate(fd, static_cast<off_t>(value));
    } else if (kind == Call::Chmod) {
        REAL(fchmod, Fchmod);
        result = real_fchmod(fd, static_cast<mode_t>(value));
        e.mode = static_cast<unsigned>(value);
    } else if (kind == Call::Close) {
        REAL(close, FdOnly);
        // Must come before the real close. Once the kernel frees the number, another thread's open
        // may get it and fill the entry, and forgetting it afterwards would wipe that new entry.
        forget_fd(fd);
        // The descriptor is free for another thread's open once the kernel lets go of it,
        // before a last close returns (dropping the file's cached pages can take a while): the
        // close goes in the trace before any such open.
        e.sequence = sequence.fetch_add(1);
        result = real_close(fd);
    }
    e.result = result_of(result);
    after_call(e);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Names: renames, removals, directories.

using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned);
using Rename = int (*)(const char*, const char*);
using RenameAt = int (*)(int, const char*, int, const char*);
using Unlink = int (*)(const char*);
using UnlinkAt = int (*)(int, const char*, int);
using Mkdir = int (*)(const char*, mode_t);
using MkdirAt = int (*)(int, const char*, mode_t);
using LinkAt = int (*)(int, const char*, int, const char*, int);
using SymlinkAt = int (*)(const char*, int, const char*);

// Handles the calls that work on names. The action holds the real call and runs only if
// before_call allows it. A null to means the call has one name.
template <class Do>
int traced_name_call(Call kind, const char* word, const char* from, int from_dir, const char* to,
                     int to_dir, Do action) {
    char full_from[PATH_MAX], full_to[PATH_MAX];
    absolute(from, from_dir, full_from);
    absolute(to, to_dir, full_to);
    Event e;
    e.kind = kind;
    e.call = word;
    e.path = full_from;
    e.path2 = to != nullptr ? full_to : nullptr;
    struct stat st {};
    // Looks up the file before the call, since after an unlink or rename the old name no longer
    // leads to it. For mkdir the name normally does not exist yet, so kind and inode keep their
    // defaults.
    if (exists(full_from, st)) {
        e.file_kind = kind_of(st.st_mode);
        e.device = st.st_dev;
        e.inode = st.st_ino;
    }
    if (!before_call(e)) return static_cast<int>(failed());
    const int result = action();
    e.result = result_of(result);
    after_call(e);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The clock.

using ClockGettime = int (*)(clockid_t, timespec*);
using Nanosleep = int (*)(const timespec*, timespec*);
using ClockNanosleep = int (*)(clockid_t, int, const timespec*, timespec*);

// These clocks all read the same virtual time. Others, such as CLOCK_REALTIME, stay real.
bool monotonic(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

int virtual_sleep(long long ns) {
    Event e;
    e.kind = Call::Sleep;
    e.call = "sleep";
    e.offset = ns;
    before_call(e);
    // The atomic addition returns this thread's own new total, so of several sleeping threads each
    // compares a different sum with the rules. With a scale of 10, a sleep of 1 s adds 10 s.
    const long long total = slept_ns += ns * clock_scale;
    e.count = total;
    // Calls write_trace and not after_call, because sleep rules compare time slept and not a
    // number of calls.
    write_trace(e);
    for (Rule& rule : stop_rules) {
        if (!rule.used || rule.done || std::strcmp(rule.call, "sleep") != 0) continue;
        // Uses >= because a sleep can jump past the limit: with a limit of 5 s and sleeps of 2 s,
        // the stop comes at 6 s.
        if (total >= rule.count) {
            rule.done = true;
            stop_here();
        }
    }
    return 0;
}

long long ns_of(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The C library's names.

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return traced_open(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return traced_open(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return traced_open(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return traced_open(dirfd, path, flags, mode);
}

// Fortified callers use the __open_2 family when they pass no mode, so the mode is 0.
int __open_2(const char* path, int flags) {
    return traced_open(AT_FDCWD, path, flags, 0);
}

int __open64_2(const char* path, int flags) {
    return traced_open(AT_FDCWD, path, flags, 0);
}

int __openat_2(int dirfd, const char* path, int flags) {
    return traced_open(dirfd, path, flags, 0);
}

int creat(const char* path, mode_t mode) {
    return traced_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) {
    return traced_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
    return traced_write(fd, data, size, 0, false);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    return traced_write(fd, data, size, offset, true);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
    return traced_write(fd, data, size, offset, true);
}

ssize_t read(int fd, void* data, size_t size) {
    return traced_read(fd, data, size, 0, false);
}

// The last argument, the buffer size a fortified caller adds, is dropped; the call then takes the
// same way as read.
ssize_t __read_chk(int fd, void* data, size_t size, size_t) {
    return traced_read(fd, data, size, 0, false);
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
    return traced_read(fd, data, size, offset, true);
}

ssize_t pread64(int fd, void* data, size_t size, off_t offset) {
    return traced_read(fd, data, size, offset, true);
}

ssize_t __pread_chk(int fd, void* data, size_t size, off_t offset, size_t) {
    return traced_read(fd, data, size, offset, true);
}

ssize_t __pread64_chk(int fd, void* data, size_t size, off_t offset, size_t) {
    return traced_read(fd, data, size, offset, true);
}

int fsync(int fd) {
    return traced_fd_call(fd, Call::Fsync, "fsync", -1);
}

int fdatasync(int fd) {
    return traced_fd_call(fd, Call::Fsync, "fdatasync", -1);
}

int ftruncate(int fd, off_t length) {
    return traced_fd_call(fd, Call::Truncate, "truncate", length);
}

int ftruncate64(int fd, off_t length) {
    return traced_fd_call(fd, Call::Truncate, "truncate", length);
}

int fchmod(int fd, mode_t mode) {
    return traced_fd_call(fd, Call::Chmod, "chmod", mode);
}

int close(int fd) {
    return traced_fd_call(fd, Call::Close, "close", -1);
}

int rename(const char* from, const char* to) {
    return traced_name_call(Call::Rename, "rename", from, AT_FDCWD, to, AT_FDCWD, [&] {
        REAL(rename, Rename);
        return real_rename(from, to);
    });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return traced_name_call(Call::Rename, "rename", from, from_dir, to, to_dir, [&] {
        REAL(renameat, RenameAt);
        return real_renameat(from_dir, from, to_dir, to);
    });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return traced_name_call(Call::Rename, "rename", from, from_dir, to, to_dir, [&] {
        REAL(renameat2, RenameAt2);
        return real_renameat2(from_dir, from, to_dir, to, flags);
    });
}

int unlink(const char* path) {
    return traced_name_call(Call::Unlink, "unlink", path, AT_FDCWD, nullptr, AT_FDCWD, [&] {
        REAL(unlink, Unlink);
        return real_unlink(path);
    });
}

int unlinkat(int dirfd, const char* path, int flags) {
    return traced_name_call(Call::Unlink, "unlink", path, dirfd, nullptr, AT_FDCWD, [&] {
        REAL(unlinkat, UnlinkAt);
        return real_unlinkat(dirfd, path, flags);
    });
}

// Directory removal shares the kind and word of unlink, so one "unlink" rule covers unlink,
// unlinkat, rmdir and remove.
int rmdir(const char* path) {
    return traced_name_call(Call::Unlink, "unlink", path, AT_FDCWD, nullptr, AT_FDCWD, [&] {
        REAL(rmdir, Unlink);
        return real_rmdir(path);
    });
}

int remove(const char* path) {
    return traced_name_call(Call::Unlink, "unlink", path, AT_FDCWD, nullptr, AT_FDCWD, [&] {
        REAL(remove, Unlink);
        return real_remove(path);
    });
}

int mkdir(const char* path, mode_t mode) {
    return traced_name_call(Call::Mkdir, "mkdir", path, AT_FDCWD, nullptr, AT_FDCWD, [&] {
        REAL(mkdir, Mkdir);
        return real_mkdir(path, mode);
    });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    return traced_name_call(Call::Mkdir, "mkdir", path, dirfd, nullptr, AT_FDCWD, [&] {
        REAL(mkdirat, MkdirAt);
        return real_mkdirat(dirfd, path, mode);
    });
}

int link(const char* from, const char* to) {
    return traced_name_call(Call::Link, "link", from, AT_FDCWD, to, AT_FDCWD, [&] {
        // Goes through linkat with the current directory on both sides and no flags, which does
        // the same as link.
        REAL(linkat, LinkAt);
        return real_linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
    });
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return traced_name_call(Call::Link, "link", from, from_dir, to, to_dir, [&] {
        REAL(linkat, LinkAt);
        return real_linkat(from_dir, from, to_dir, to, flags);
    });
}

int symlink(const char* target, const char* path) {
    // The new link is the path that is traced and matched; the target is not recorded. Rules see
    // it as "link", while the trace says "symlink".
    return traced_name_call(Call::Link, "symlink", path, AT_FDCWD, nullptr, AT_FDCWD, [&] {
        REAL(symlinkat, SymlinkAt);
        return real_symlinkat(target, AT_FDCWD, path);
    });
}

int clock_gettime(clockid_t clock, timespec* now) {
    ensure_started();
    REAL(clock_gettime, ClockGettime);
    if (!virtual_clock || !monotonic(clock)) return real_clock_gettime(clock, now);
    // With a start of 5 s and 2.5 s slept, this gives 7 s and 500000000 ns.
    const long long ns = clock_start_ns + slept_ns.load();
    now->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    now->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return 0;
}

int nanosleep(const timespec* wanted, timespec* left) {
    ensure_started();
    if (virtual_clock && wanted != nullptr) {
        const long long ns = ns_of(*wanted);  // read first: callers pass one timespec for both
        if (left != nullptr) *left = timespec{};
        return virtual_sleep(ns);
    }
    REAL(nanosleep, Nanosleep);
    // A real sleep goes straight to the C library: it is not traced and no rule counts it.
    return real_nanosleep(wanted, left);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* wanted, timespec* left) {
    ensure_started();
    // An absolute time on a clock that stays real cannot be measured against the virtual one, so
    // such a sleep is left to the real function.
    if (virtual_clock && wanted != nullptr && (monotonic(clock) || (flags & TIMER_ABSTIME) == 0)) {
        long long ns = ns_of(*wanted);
        // Turns an absolute time into the distance from the virtual now: a wake-up at 10 s when
        // the clock shows 7 s is a sleep of 3 s. A time already reached gives 0 or less and
        // returns at once, without a trace line.
        if ((flags & TIMER_ABSTIME) != 0) ns -= clock_start_ns + slept_ns.load();
        if (left != nullptr) *left = timespec{};
        return ns > 0 ? virtual_sleep(ns) : 0;
    }
    REAL(clock_nanosleep, ClockNanosleep);
    return real_clock_nanosleep(clock, flags, wanted, left);
}

}  // extern "C"
