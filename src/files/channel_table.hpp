#pragma once
// One entry of the numbered-channel table: the channel's number and the object of its use,
// a reader, an appender, a replacement (or a writer in place, or a record reader). Included
// by the channel sources of src/files/ alone.

#include <string>
#include <variant>

#include "files/channel_appender.hpp"
#include "files/channel_internal.hpp"
#include "files/channel_output.hpp"
#include "files/channel_reader.hpp"
#include "files/channel_replacement.hpp"

namespace quendril {

struct FileChannel {
    using Use =
        std::variant<ChannelReader, RecordReader, InPlaceWriter, ChannelAppender, ChannelReplacement>;

    // Opens the channel's use in place, with its constructor's arguments.
    template <class Kind, class... Arguments>
    FileChannel(int number_of, std::in_place_type_t<Kind> kind, Arguments&&... arguments)
        : number(number_of), use(kind, std::forward<Arguments>(arguments)...) {}

    int number;
    Use use;

    template <class Kind>
    Kind* as() {
        return std::get_if<Kind>(&use);
    }
    template <class Kind>
    const Kind* as() const {
        return std::get_if<Kind>(&use);
    }
    // The name the channel was opened by, as resolved.
    const std::string& path() const {
        return std::visit([](const auto& kind) -> const std::string& { return kind.path(); }, use);
    }
    // The open file (a replacement's new one).
    const File& file() const {
        return std::visit([](const auto& kind) -> const File& { return kind.file(); }, use);
    }
    // Whether the channel has the file at path open (status: what is there now, if exists).
    bool names(const std::string& at, const FileStatus& status, bool exists) const {
        return std::visit([&](const auto& kind) { return kind.names(at, status, exists); }, use);
    }
};

namespace detail {

// The channel on number; raises 52 when it names none.
FileChannel& need_channel(const ChannelRegistry& registry, int number);

// Releases the channel and raises its noted failure of host_error (Operation::Write when none
// was noted), on the channel's file.
[[noreturn]] void release_and_raise(ChannelRegistry& registry, FileChannel& channel,
                                    HostFailure& failure, int host_error);

}  // namespace detail

}  // namespace quendril
