// The writing channel that writes a file in place: cut at its first write-out, written from
// its start, synced at its close.

#include "files/channel_output.hpp"

#include "files/channel_internal.hpp"

namespace quendril {

using namespace detail;

// Puts gathered lines and whole blocks into the file through one running offset that moves only
// after a write succeeds. Both ways out go through write_waiting(), so the pending cut comes
// before any byte. close() moves failure_ out, so it must come last.
InPlaceWriter::InPlaceWriter(const ChannelRegistry& registry, const ResolvedName& resolved)
    : path_(resolved.path) {
    FileStatus opened;
    file_ = open_host_file(registry, resolved, ChannelMode::Output, true, &opened);
    identity_ = FileIdentity::of(opened);
    out_.reserve(registry.buffer_size());
}

int InPlaceWriter::cut_first() {
    if (!cut_pending_) return 0;
    cut_pending_ = false;
    changed_ = true;
    return file_.truncate(offset_);
}

int InPlaceWriter::write_waiting() {
    // Runs even with nothing waiting, so closing a channel that got no output still empties the
    // file.
    if (const int error = cut_first(); error != 0) return error;
    if (out_.waiting() == 0) return 0;
    changed_ = true;
    if (const int error = file_.write_fully(offset_, out_.data(), out_.waiting()); error != 0) {
        return error;
    }
    offset_ += static_cast<std::int64_t>(out_.waiting());
    // Reached only on success: after an error the bytes stay waiting and offset_ still points at
    // their place.
    out_.sent();
    writeback_.after(file_, offset_);
    return 0;
}

int InPlaceWriter::write_whole(std::string_view bytes) {
    // Earlier lines go first, which keeps the file in call order.
    if (const int error = write_waiting(); error != 0) return error;
    if (bytes.empty()) return 0;
    changed_ = true;
    if (const int error = file_.write_fully(offset_, bytes.data(), bytes.size()); error != 0) {
        return error;
    }
    offset_ += static_cast<std::int64_t>(bytes.size());
    writeback_.after(file_, offset_);
    return 0;
}

HostFailure InPlaceWriter::close() {
    int error = failure_.noted(Operation::Write, write_waiting());
    if (error == 0 && changed_) error = failure_.noted(Operation::Sync, file_.sync());
    const int close_error = failure_.noted(Operation::Write, file_.close());
    // The file is closed even after a failed write or sync, whose error wins over the close's.
    failure_.error = error != 0 ? error : close_error;
    return std::move(failure_);
}

}  // namespace quendril
