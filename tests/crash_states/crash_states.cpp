/*
 * Models what a crash may leave of a board directory and checks the order in which a run synced
 * its changes. TracedRun turns trace events into operations on numbered model files. crash_states
 * and state_before replay a leading part of them over the image taken before the run, and
 * materialise writes one such state to a directory. A change is pending until a later sync of its
 * file or directory, and only pending changes may be lost. durability_breaches walks the same
 * operations without building states. Files are followed by number, not name, so a rename keeps
 * their contents.
 */
#include "crash_states/crash_states.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

#include "board/board_files.hpp"
#include "board/recovery.hpp"
#include "support/temp_dir.hpp"

namespace quendril::testing {

namespace {

// Board names are found by comparing path strings, so the root is resolved to one spelling first.
// The weak form also accepts a path whose last parts do not exist.
std::string canonical_root(const std::string& root) {
    return std::filesystem::weakly_canonical(root).string();
}

std::string parent_of(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

std::string base_of(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// These changes live in a directory, so syncing the directory covers them, not syncing the file.
// Chmod and the two syncs belong to neither this group nor the next and are never pending.
bool is_directory_change(ModelOperation::Kind kind) {
    return kind == ModelOperation::Create || kind == ModelOperation::Rename ||
           kind == ModelOperation::Unlink;
}

bool is_file_change(ModelOperation::Kind kind) {
    return kind == ModelOperation::Write || kind == ModelOperation::Truncate;
}

// The directory whose sync makes a directory change durable.
std::string directory_of(const ModelOperation& op) {
    // A rename is counted under the directory it moves into, which is the parent of name2.
    return parent_of(op.kind == ModelOperation::Rename ? op.name2 : op.name);
}

}  // namespace

// Device and inode are kept beside the bytes because a recovery record names its logs by them.
// Directories get no entry, so an empty one leaves no mark in the image.
BoardImage image_of_board(const std::string& root) {
    BoardImage image;
    const std::string base = canonical_root(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base)) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        FileImage file;
        file.bytes = read_file(entry.path().string());
        // st_mode also carries the file type; the mask leaves the permission, set-id and sticky
        // bits.
        file.mode = static_cast<unsigned>(st.st_mode & 07777);
        file.device = st.st_dev;
        file.inode = st.st_ino;
        // Drops the root and the slash after it: with base /tmp/b, /tmp/b/data/X becomes data/X.
        image[entry.path().string().substr(base.size() + 1)] = std::move(file);
    }
    return image;
}

// Replays the trace once, keeping the current names and open descriptors so that each event can be
// tied to a model file. Events that failed or fall outside the board add no operation. Those that
// would make the model wrong if passed over raise an exception.
TracedRun::TracedRun(const std::string& root, const BoardImage& before,
                     const std::vector<TraceEvent>& events)
    : root_(canonical_root(root)), before_(before), events_(events) {
    std::map<std::string, int> names;
    for (auto& [name, image] : before_) {
        // The number is the file's index in files_. It is also stored in the run's own copy of the
        // image, where build_state finds it. Board files come first, and files the run creates
        // follow in order of creation.
        image.file = static_cast<int>(files_.size());
        files_.push_back(ModelFile{image.device, image.inode, 0, true});
        names[name] = image.file;
        initial_names_[name] = image.file;
    }
    // Descriptors lead to file numbers, not names, so a write after a rename or unlink still
    // reaches the same model file.
    std::map<int, int> open_files;
    std::map<int, std::string> open_directories;
    const std::string prefix = root_ + "/";
    auto below = [&](const std::string& path, std::string& name) {
        // Searching backwards from position 0 tests the start of the path only. The slash in the
        // prefix keeps /tmp/b2/x from counting as part of /tmp/b.
        if (path.rfind(prefix, 0) != 0) return false;
        name = path.substr(prefix.size());
        return true;
    };
    auto add = [&](ModelOperation op, std::size_t event) {
        op.event = event;
        operations_.push_back(std::move(op));
    };
    for (std::size_t i = 0; i < events_.size(); ++i) {
        const TraceEvent& e = events_[i];
        if (!e.succeeded()) continue;
        std::string name, name2;
        const bool in_board = below(e.path, name);
        ModelOperation op;
        if (e.call == "create" && in_board) {
            op.kind = ModelOperation::Create;
            op.file = static_cast<int>(files_.size());
            // operations_.size() is the index the Create gets when add runs below, so born must be
            // taken before that call.
            files_.push_back(ModelFile{e.device, e.inode, operations_.size(), false});
            op.name = name;
            op.mode = e.mode;
            names[name] = op.file;
            open_files[e.fd] = op.file;
            add(op, i);
        } else if (e.call == "open" && in_board) {
            if (e.kind == 'd') {
                open_directories[e.fd] = name;
            } else if (e.kind == 'f') {
                const auto known = names.find(name);
                // Names come from the starting image and from traced creates and renames, so an
                // unknown one means the model has lost track and later states would be wrong.
                if (known == names.end())
                    throw std::runtime_error("opened a file the model lacks: " + name);
                open_files[e.fd] = known->second;
                // Opening with O_TRUNC cuts the file without a truncate event, so the cut is
                // recorded as an operation of its own.
                if ((e.flags & O_TRUNC) != 0) {
                    op.kind = ModelOperation::Truncate;
                    op.file = known->second;
                    op.offset = 0;
                    add(op, i);
                }
            }
        } else if (e.call == "close") {
            // The system reuses descriptor numbers. A stale entry would credit a later write on
            // the same number to this file.
            open_files.erase(e.fd);
            open_directories.erase(e.fd);
        } else if (e.call == "write" && open_files.count(e.fd) != 0) {
            // The replay needs exactly the bytes that reached the file, so the recorded data must
            // be as long as the call's result.
            if (static_cast<long long>(e.data.size()) != e.result) {
                throw std::runtime_error("the trace lacks the bytes of a write");
            }
            op.kind = ModelOperation::Write;
            op.file = open_files[e.fd];
            op.offset = e.offset;
            op.bytes = e.data;
            add(op, i);
        } else if (e.call == "truncate" && open_files.count(e.fd) != 0) {
            op.kind = ModelOperation::Truncate;
            op.file = open_files[e.fd];
            op.offset = e.offset;
            add(op, i);
        } else if (e.call == "chmod" && open_files.count(e.fd) != 0) {
            op.kind = ModelOperation::Chmod;
            op.file = open_files[e.fd];
            op.mode = e.mode;
            add(op, i);
        } else if (e.call == "fsync") {
            if (open_files.count(e.fd) != 0) {
                op.kind = ModelOperation::FileSync;
                op.file = open_files[e.fd];
                add(op, i);
            } else if (open_directories.count(e.fd) != 0) {
                op.kind = ModelOperation::DirectorySync;
                op.name = open_directories[e.fd];
                add(op, i);
            }
        } else if (e.call == "rename" && in_board && below(e.path2, name2)) {
            op.kind = ModelOperation::Rename;
            op.name = name;
            op.name2 = name2;
            // Only the name moves: a file that held name2 loses its name but keeps its number, and
            // so its entry in files_.
            if (names.count(name) != 0) {
                names[name2] = names[name];
                names.erase(name);
            }
            add(op, i);
        } else if (e.call == "unlink" && in_board) {
            op.kind = ModelOperation::Unlink;
            op.name = name;
            names.erase(name);
            add(op, i);
        } else if ((e.call == "mkdir" || e.call == "link" || e.call == "symlink") && in_board) {
            // The model has no operation for these calls, and skipping one would give states that
            // the run could not have left.
            throw std::runtime_error("the model has no " + e.call + ": " + name);
        }
    }
}

int TracedRun::file_of_identity(std::uint64_t device, std::uint64_t inode, std::size_t at) const {
    // A file the run created may have the number of one it removed: the latest made before
    // `at` is the one; with `at` past every operation, the board's own from before the run.
    int found = -1;
    // The scan goes on after a match because files_ is in order of creation, so the last match is
    // the newest. Say board file 3 and file 5, created by operation 10, share an identity: at = 20
    // gives 5 and at = 8 gives 3. With at equal to the number of operations, only board files
    // qualify, so the answer is 3 again. No match gives -1.
    for (std::size_t f = 0; f < files_.size(); ++f) {
        const ModelFile& file = files_[f];
        if (file.device != device || file.inode != inode) continue;
        if (file.initial || (at < operations_.size() && file.born < at))
            found = static_cast<int>(f);
    }
    return found;
}

std::pair<std::uint64_t, std::uint64_t> TracedRun::identity_of(int file) const {
    const ModelFile& f = files_.at(static_cast<std::size_t>(file));
    return {f.device, f.inode};
}

// ---------------------------------------------------------------------------------------------
// Building the states.

namespace {

// The fate of one pending file change. crash_states uses the numeric value as an index into
// kept_words, so both must keep the same order.
enum class Kept { Whole, Lost, Prefix, Zeros };

// What a crash at an instant did to the operations not yet covered by a sync.
struct Choice {
    // Both functions are asked only about pending operations; true keeps the change.
    std::function<bool(std::size_t)> keep_directory_change;  // by operation index
    std::function<Kept(std::size_t)> file_change;
};

struct Pending {
    std::vector<std::size_t> directory_changes;
    std::vector<std::size_t> file_changes;
};

// The operations before `at` that no sync before `at` covers.
Pending pending_at(const std::vector<ModelOperation>& ops, std::size_t at) {
    // Storing index + 1 lets the missing entry, 0, mean never synced. A sync at index 4 stores 5:
    // a change at 3 is covered, while one at 6 is still pending.
    std::map<int, std::size_t> file_synced;         // file: index of its last sync + 1
    std::map<std::string, std::size_t> dir_synced;  // directory: likewise
    for (std::size_t i = 0; i < at; ++i) {
        if (ops[i].kind == ModelOperation::FileSync) file_synced[ops[i].file] = i + 1;
        if (ops[i].kind == ModelOperation::DirectorySync) dir_synced[ops[i].name] = i + 1;
    }
    Pending pending;
    for (std::size_t i = 0; i < at; ++i) {
        const ModelOperation& op = ops[i];
        if (is_directory_change(op.kind) && i >= dir_synced[directory_of(op)]) {
            pending.directory_changes.push_back(i);
        } else if (is_file_change(op.kind) && i >= file_synced[op.file]) {
            pending.file_changes.push_back(i);
        }
    }
    return pending;
}

// Applies one write as the crash left it. Ten bytes at offset 100 of a 100-byte file give 110
// bytes when whole, 105 when only the prefix is kept, 110 with ten NULs at the end for Zeros, and
// 100 when lost.
void apply_write(std::string& bytes, const ModelOperation& op, Kept kept) {
    if (kept == Kept::Lost) return;
    std::string data = op.bytes;
    if (kept == Kept::Prefix) data.resize(std::max<std::size_t>(1, data.size() / 2));
    if (kept == Kept::Zeros) data.assign(data.size(), '\0');
    const auto offset = static_cast<std::size_t>(op.offset);
    // The offset may lie past the end when an earlier write was lost. The gap then reads as NUL
    // bytes, as a hole in a file does.
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
    bytes.replace(offset, data.size(), data);
}

// Replays the operations before `at` over the starting image. Contents and modes are kept by file
// number and names separately, so losing a directory change hides a file without disturbing its
// data. An operation outside pending_ops is applied whole, and choice is not consulted for it;
// pending_ops must therefore belong to the same `at`.
CrashState build_state(const TracedRun& run, std::size_t at, const Choice& choice,
                       const std::set<std::size_t>& pending_ops, std::string how) {
    const std::vector<ModelOperation>& ops = run.operations();
    std::map<int, std::string> contents;
    std::map<int, unsigned> modes;
    std::map<std::string, int> names;
    for (const auto& [name, image] : run.before()) {
        contents[image.file] = image.bytes;
        modes[image.file] = image.mode;
        names[name] = image.file;
    }
    for (std::size_t i = 0; i < at; ++i) {
        const ModelOperation& op = ops[i];
        const bool pending = pending_ops.count(i) != 0;
        switch (op.kind) {
            case ModelOperation::Write:
                apply_write(contents[op.file], op, pending ? choice.file_change(i) : Kept::Whole);
                break;
            case ModelOperation::Truncate:
                // A cut either happens or is lost; the partial kinds apply to writes only.
                if (!pending || choice.file_change(i) != Kept::Lost) {
                    contents[op.file].resize(static_cast<std::size_t>(op.offset), '\0');
                }
                break;
            case ModelOperation::Create:
                modes[op.file] = op.mode;
                // emplace leaves an existing entry alone, which matters when the unlink or rename
                // that had freed the name was itself lost: the old file then keeps it.
                if (!pending || choice.keep_directory_change(i)) names.emplace(op.name, op.file);
                break;
            case ModelOperation::Rename:
                if (!pending || choice.keep_directory_change(i)) {
                    const auto from = names.find(op.name);
                    // The old name is missing when the create before it was lost, and then the
                    // rename has nothing to move.
                    if (from != names.end()) {
                        // The number is copied out first because erasing the entry invalidates the
                        // iterator.
                        const int file = from->second;
                        names.erase(from);
                        names[op.name2] = file;
                    }
                }
                break;
            case ModelOperation::Unlink:
                if (!pending || choice.keep_directory_change(i)) names.erase(op.name);
                break;
            case ModelOperation::Chmod:
                // A chmod before the crash holds in every state built here, since it is never
                // among the pending operations.
                modes[op.file] = op.mode;
                break;
            case ModelOperation::FileSync:
            case ModelOperation::DirectorySync:
                break;
        }
    }
    CrashState state;
    state.how = std::move(how);
    // Only files that still have a name enter the state. One without a write has no contents entry
    // yet, and the lookup makes it empty.
    for (const auto& [name, file] : names) {
        FileImage image;
        image.bytes = contents[file];
        image.mode = modes[file];
        std::tie(image.device, image.inode) = run.identity_of(file);
        image.file = file;
        state.files[name] = std::move(image);
    }
    return state;
}

std::string describe_operation(const TracedRun& run, std::size_t index) {
    const ModelOperation& op = run.operations()[index];
    // Indexed by the value of op.kind, so the words must stand in the order of the
    // ModelOperation::Kind enumerators.
    static const char* const words[] = {"write",  "truncate", "fsync",           "create",
                                        "rename", "unlink",   "directory fsync", "chmod"};
    std::string text = std::string(words[op.kind]) + " (event " + std::to_string(op.event) + ")";
    const TraceEvent& e = run.events()[op.event];
    text += " " + base_of(e.path);
    if (!e.path2.empty()) text += " -> " + base_of(e.path2);
    return text;
}

// A key that tells states apart: names, bytes, modes and the files they are.
std::string key_of(const CrashState& state) {
    std::string key;
    for (const auto& [name, image] : state.files) {
        // The byte count stands before the bytes because contents may hold NULs themselves, which
        // would otherwise blur where one file ends.
        key += name + '\0' + std::to_string(image.file) + '\0' + std::to_string(image.mode) + '\0' +
               std::to_string(image.bytes.size()) + '\0' + image.bytes + '\0';
    }
    return key;
}

}  // namespace

// The state when the process dies but the system lives on: the kernel still holds each finished
// change, synced or not. The pending set is empty, so the choice is never asked. Operation `at`
// itself is not applied.
CrashState state_before(const TracedRun& run, std::size_t at) {
    const Choice everything{[](std::size_t) { return true; },
                            [](std::size_t) { return Kept::Whole; }};
    return build_state(run, at, everything, {}, "kill -9 before operation " + std::to_string(at));
}

// Tries each instant, from before the first operation to after the last. Each gets four broad
// outcomes, then variations on one pending change at a time rather than every combination, so the
// number of states grows with the pending changes and not exponentially.
std::vector<CrashState> crash_states(const TracedRun& run, std::size_t limit) {
    const std::vector<ModelOperation>& ops = run.operations();
    std::vector<CrashState> states;
    std::set<std::string> seen;
    for (std::size_t at = 0; at <= ops.size(); ++at) {
        const Pending pending = pending_at(ops, at);
        std::set<std::size_t> pending_ops(pending.directory_changes.begin(),
                                          pending.directory_changes.end());
        pending_ops.insert(pending.file_changes.begin(), pending.file_changes.end());
        const std::string when =
            at < ops.size() ? "crash before " + describe_operation(run, at) : "crash at the end";
        auto add = [&](const Choice& choice, const std::string& what) {
            CrashState state = build_state(run, at, choice, pending_ops, when + ": " + what);
            // Equal outcomes are common: with nothing pending, the four broad choices give one
            // state. The first description found is the one kept, and the key is taken before the
            // state is moved away.
            if (seen.insert(key_of(state)).second) states.push_back(std::move(state));
        };
        auto all_dirs = [](std::size_t) { return true; };
        auto no_dirs = [](std::size_t) { return false; };
        auto whole = [](std::size_t) { return Kept::Whole; };
        auto lost = [](std::size_t) { return Kept::Lost; };
        add({all_dirs, whole}, "everything kept");
        add({no_dirs, lost}, "everything not synced lost");
        // Names may reach the disk before data, so a renamed file can turn up under its final name
        // with its contents missing.
        add({all_dirs, lost}, "the writes not synced lost");
        add({no_dirs, whole}, "the directory changes not synced lost");
        for (const std::size_t d : pending.directory_changes) {
            add({[d](std::size_t i) { return i != d; }, whole},
                describe_operation(run, d) + " lost alone");
            // Earlier pending changes stay and this one and all later ones go, as when directory
            // updates reach the disk in order.
            add({[d](std::size_t i) { return i < d; }, whole},
                "the directory changes from " + describe_operation(run, d) + " on lost");
        }
        for (const std::size_t f : pending.file_changes) {
            for (const Kept kept : {Kept::Lost, Kept::Prefix, Kept::Zeros}) {
                if (kept != Kept::Lost && ops[f].kind != ModelOperation::Write) continue;
                // Half of a one-byte write would be rounded up to the whole byte, which is the
                // state with everything kept.
                if (kept == Kept::Prefix && ops[f].bytes.size() < 2) continue;
                static const char* const kept_words[] = {"", "lost", "kept in part",
                                                         "zeros in its place"};
                add({all_dirs, [f, kept](std::size_t i) { return i == f ? kept : Kept::Whole; }},
                    describe_operation(run, f) + " " + kept_words[static_cast<int>(kept)]);
            }
        }
    }
    if (states.size() <= limit) return states;
    std::vector<CrashState> taken;
    // Picks evenly across the run instead of cutting off its end: 10 states with a limit of 4 give
    // indexes 0, 2, 5 and 7. A limit of 0 gives none.
    for (std::size_t i = 0; i < limit; ++i) taken.push_back(states[i * states.size() / limit]);
    return taken;
}

// ---------------------------------------------------------------------------------------------
// Writing a state out.

namespace {

// The operation that wrote the record the state holds as model file `file`, or
// operations().size() when the board held it before the run.
std::size_t writer_of(const TracedRun& run, int file) {
    const std::vector<ModelOperation>& ops = run.operations();
    // The first write to the file counts, even if more follow.
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == ModelOperation::Write && ops[i].file == file) return i;
    }
    return ops.size();
}

}  // namespace

// Writes the state's files below root, then adapts the recovery record. The record names the logs
// by device and inode, and the copies made here have new ones, so the old identities are traced to
// model files and replaced. Without this step the record would not match the logs beside it.
void materialise(const TracedRun& run, const CrashState& state, const std::string& root) {
    std::set<std::string> directories;
    // Directories of the starting image are made as well, so one whose files are all gone in this
    // state still exists.
    for (const auto& [name, image] : run.before()) directories.insert(parent_of(name));
    for (const auto& [name, image] : state.files) directories.insert(parent_of(name));
    for (const std::string& directory : directories) {
        if (!directory.empty()) std::filesystem::create_directories(root + "/" + directory);
    }
    // The traced run's files by the model file each stands for, to the identities they have
    // here.
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> made;
    std::string record_name;
    for (const auto& [name, image] : state.files) {
        const std::string path = root + "/" + name;
        write_file(path, image.bytes);
        ::chmod(path.c_str(), image.mode);
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) made[image.file] = {st.st_dev, st.st_ino};
        if (base_of(name) == record_file_name) record_name = name;
    }
    if (record_name.empty()) return;
    const FileImage& record_image = state.files.at(record_name);
    std::optional<RecoveryRecord> record = decode_record(record_image.bytes);
    if (!record) return;  // refused as the program refuses it
    // Inode numbers can be reused, so the record's identities are read as of the moment it was
    // written. Files created after that are ignored.
    const std::size_t written = writer_of(run, record_image.file);
    auto translate = [&](std::uint64_t& device, std::uint64_t& inode) {
        const int file = run.file_of_identity(device, inode, written);
        const auto here = made.find(file);
        if (file >= 0 && here != made.end()) {
            std::tie(device, inode) = here->second;
        } else {
            inode = 0;  // a file this state does not hold: the record matches none here
        }
    };
    translate(record->netcalls_device, record->netcalls_inode);
    translate(record->callers_device, record->callers_inode);
    const std::string path = root + "/" + record_name;
    write_file(path, encode_record(*record));
    ::chmod(path.c_str(), record_image.mode);
}

// ---------------------------------------------------------------------------------------------
// The order of a traced run.

std::vector<std::string> durability_breaches(const TracedRun& run) {
    const std::vector<ModelOperation>& ops = run.operations();
    std::vector<std::string> breaches;
    std::map<std::string, int> names;
    for (const auto& [name, image] : run.before()) names[name] = image.file;
    std::map<int, int> unsynced;  // file: its writes and cuts since its last sync
    std::map<std::string, std::vector<std::size_t>> undurable;  // directory: changes since sync
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t rename_to_sync = none;  // a rename whose directory is not synced yet
    bool record_breach_seen = false, net_calls_replaced = false;

    // Finds a file by its last path part in whichever directory it lies; the first in name order
    // wins, and an empty string means there is none.
    auto named = [&](const std::string& base) -> std::string {
        for (const auto& [name, file] : names) {
            if (base_of(name) == base) return name;
        }
        return "";
    };
    auto file_named = [&](const std::string& name) { return name.empty() ? -1 : names[name]; };
    // Whether a log (or the record) is on the disk as the run sees it: its data synced, and no
    // change of its name waiting for a directory sync.
    auto durable = [&](const std::string& base, std::string& why) {
        // A missing file has no data to check, but a pending change of its name still counts
        // below, such as an unlink not yet synced.
        const std::string name = named(base);
        if (!name.empty() && unsynced[names[name]] > 0) {
            why = base + " has writes not synced";
            return false;
        }
        for (const auto& [directory, changes] : undurable) {
            for (const std::size_t i : changes) {
                if (base_of(ops[i].name) == base || base_of(ops[i].name2) == base) {
                    why = describe_operation(run, i) + " is not made durable by a directory sync";
                    return false;
                }
            }
        }
        return true;
    };
    auto breach = [&](std::size_t i, const std::string& what) {
        breaches.push_back("before " + describe_operation(run, i) + ": " + what);
    };

    for (std::size_t i = 0; i < ops.size(); ++i) {
        const ModelOperation& op = ops[i];
        const bool change = is_file_change(op.kind) || is_directory_change(op.kind);
        // The renamed file's own writes may come first (what the look after a rename carries
        // into it): its data is synced before the directory, and a rename the crash loses leaves
        // the old file, which holds those lines too.
        const auto renamed_file = [&] {
            // Looked up at the time of use, because the target name may since have gone; -1 then
            // matches no model file.
            const auto to = names.find(ops[rename_to_sync].name2);
            return to == names.end() ? -1 : to->second;
        };
        const bool into_the_renamed =
            rename_to_sync != none && is_file_change(op.kind) && op.file == renamed_file();
        if (change && rename_to_sync != none && !into_the_renamed) {
            breach(i, "the directory of " + describe_operation(run, rename_to_sync) +
                          " was not synced before the next change");
            // Cleared once reported, so one forgotten directory sync gives one breach and not one
            // for each later change.
            rename_to_sync = none;
        }
        switch (op.kind) {
            case ModelOperation::Write:
            case ModelOperation::Truncate: {
                ++unsynced[op.file];
                // Every change of NETCALLS.LST in place (an append, a put-back) stands on a
                // record on the disk.
                const std::string net = named("NETCALLS.LST");
                // Applies only until a rename puts a new file in place of NETCALLS.LST; later
                // writes to that name are not in-place changes of the old log.
                if (!net_calls_replaced && op.file == file_named(net)) {
                    std::string why;
                    if (named(record_file_name).empty()) {
                        why = "there is none";
                    } else {
                        // The result can be dropped because durable fills `why` exactly when it
                        // returns false.
                        static_cast<void>(durable(record_file_name, why));
                    }
                    if (!why.empty() && !record_breach_seen) {
                        breach(i,
                               "NETCALLS.LST is changed without a recovery record on the "
                               "disk: " +
                                   why);
                    }
                    // Only the first such change is reported; the same missing record would
                    // otherwise be repeated for each write that follows.
                    record_breach_seen = record_breach_seen || !why.empty();
                }
                break;
            }
            case ModelOperation::FileSync:
                unsynced[op.file] = 0;
                break;
            case ModelOperation::DirectorySync:
                undurable[op.name].clear();
                // Only a sync of the directory the rename moved into settles it; syncing another
                // directory leaves it open.
                if (rename_to_sync != none && directory_of(ops[rename_to_sync]) == op.name) {
                    rename_to_sync = none;
                }
                break;
            case ModelOperation::Create:
                names[op.name] = op.file;
                undurable[directory_of(op)].push_back(i);
                break;
            case ModelOperation::Rename: {
                const auto from = names.find(op.name);
                const int file = from == names.end() ? -1 : from->second;
                // Checked while the file still has its old name. A crash could otherwise leave the
                // final name on a file whose contents never reached the disk.
                if (file >= 0 && unsynced[file] > 0) {
                    breach(i,
                           "the new " + base_of(op.name2) + " is renamed with its data not synced");
                }
                if (base_of(op.name2) == "CALLERS.LST") {
                    std::string why;
                    // The append to NETCALLS.LST must be on the disk first, or a crash could keep
                    // the new CALLERS.LST and lose the appended lines.
                    if (!durable("NETCALLS.LST", why)) {
                        breach(i, "CALLERS.LST is replaced before the append is durable: " + why);
                    }
                }
                if (base_of(op.name2) == "NETCALLS.LST") net_calls_replaced = true;
                if (from != names.end()) {
                    names.erase(from);
                    names[op.name2] = file;
                }
                undurable[directory_of(op)].push_back(i);
                rename_to_sync = i;
                break;
            }
            case ModelOperation::Unlink:
                // Once the record is gone, nothing is left to guide a recovery, so both logs must
                // be durable before it is removed. This unlink joins the undurable list only after
                // the check.
                if (base_of(op.name) == record_file_name) {
                    for (const char* log : {"CALLERS.LST", "NETCALLS.LST"}) {
                        std::string why;
                        if (!durable(log, why)) {
                            breach(i,
                                   "the recovery record goes before the logs are durable: " + why);
                        }
                    }
                }
                names.erase(op.name);
                undurable[directory_of(op)].push_back(i);
                break;
            case ModelOperation::Chmod:
                break;
        }
    }
    if (rename_to_sync != none) {
        breaches.push_back("at the end: the directory of " +
                           describe_operation(run, rename_to_sync) + " was never synced");
    }
    // A run that ends with a log unsynced has broken no order so far, so the final state needs its
    // own check.
    for (const char* log : {"CALLERS.LST", "NETCALLS.LST"}) {
        std::string why;
        if (!durable(log, why)) breaches.push_back("at the end: " + why);
    }
    return breaches;
}

}  // namespace quendril::testing
