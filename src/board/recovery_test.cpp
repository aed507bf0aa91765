// The recovery record's bytes: what a run writes reads back the same, and nothing else reads as
// a record.

#include "board/recovery.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quendril::testing {
namespace {

RecoveryRecord sample(bool existed, std::string tail) {
    RecoveryRecord r;
    r.netcalls_existed = existed;
    r.netcalls_length = existed ? 1000000000000 + static_cast<std::int64_t>(tail.size()) : 0;
    r.append_start = existed ? 1000000000000 : 0;
    r.old_tail = std::move(tail);
    r.netcalls_device = 2049;
    r.netcalls_inode = 18446744073709551615ull;
    r.callers_device = 0;
    r.callers_inode = 12;
    r.callers_size = 77;
    r.callers_head_length = 77;
    r.callers_head_hash = fnv1a_64("head");
    return r;
}

std::string hex16(std::uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

// The record's lines with their checksum worked out anew, as if written so.
std::string with_checksum(const std::string& lines) {
    return lines + "check " + hex16(fnv1a_64(lines)) + "\n";
}

TEST(RecoveryRecord, ReadsBackAsWritten) {
    // What an append cuts: line feeds and NULs, then a 0x1A and any bytes after it.
    std::string every_byte = std::string("\n\0\n\x1a", 4);
    for (int b = 0; b < 124; ++b) every_byte += static_cast<char>(b * 2 + 1);
    const RecoveryRecord records[] = {
        sample(true, ""),
        sample(true, "\x1a"),
        sample(true, every_byte),
        sample(false, ""),
    };
    for (const RecoveryRecord& record : records) {
        const std::string bytes = encode_record(record);
        const std::optional<RecoveryRecord> back = decode_record(bytes);
        ASSERT_TRUE(back.has_value()) << bytes;
        EXPECT_EQ(*back, record);
    }
    // One line per part, numbers in decimal, bytes and hashes in lower-case hex.
    EXPECT_EQ(encode_record(sample(true, "\x1a")),
              with_checksum("QUENDRIL RECOVERY 1\n"
                            "netcalls 1 1000000000001 1000000000000 2049 18446744073709551615\n"
                            "tail 1a\n"
                            "callers 0 12 77 77 " +
                            hex16(fnv1a_64("head")) + "\n"));
}

TEST(RecoveryRecord, NoChangedOrCutRecordReads) {
    const std::string bytes = encode_record(sample(true, "\n\n\x1a"));
    ASSERT_TRUE(decode_record(bytes).has_value());
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        for (const unsigned flip : {0x01u, 0x20u, 0x80u}) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) ^ flip);
            EXPECT_FALSE(decode_record(changed).has_value()) << at << " ^ " << flip;
        }
        EXPECT_FALSE(decode_record(bytes.substr(0, at)).has_value()) << "cut at " << at;
    }
    EXPECT_FALSE(decode_record(bytes + "\n").has_value());
    EXPECT_FALSE(decode_record(bytes + bytes).has_value());
}

TEST(RecoveryRecord, FieldsOutOfTheirRangeDoNotReadEvenWithTheirChecksum) {
    const std::string tag = "QUENDRIL RECOVERY 1\n";
    const std::string callers = "callers 1 2 3 4 0123456789abcdef\n";
    const std::string good = tag + "netcalls 1 10 9 5 6\ntail 0a\n" + callers;
    ASSERT_TRUE(decode_record(with_checksum(good)).has_value());
    const std::vector<std::string> bad = {
        "QUENDRIL RECOVERY 2\nnetcalls 1 10 9 5 6\ntail 0a\n" + callers,  // another version
        tag + "netcalls 1 10 11 5 6\ntail\n" + callers,                   // start past the end
        tag + "netcalls 1 10 8 5 6\ntail 0a\n" + callers,                 // tail is not the rest
        tag + "netcalls 2 10 9 5 6\ntail 0a\n" + callers,                 // existed is 0 or 1
        tag + "netcalls 0 1 1 5 6\ntail\n" + callers,                     // a missing file's length
        tag + "netcalls 1 010 9 5 6\ntail 0a\n" + callers,                // a leading zero
        tag + "netcalls 1 10 9 5 6 7\ntail 0a\n" + callers,               // a field too many
        tag + "netcalls 1 10  9 5 6\ntail 0a\n" + callers,                // two blanks
        tag + "netcalls 1 10 9 5 -6\ntail 0a\n" + callers,                // a sign
        tag + "netcalls 1 10 9 5 18446744073709551616\ntail 0a\n" + callers,  // past 64 bits
        tag + "netcalls 1 10 9 5 6\ntail 0A\n" + callers,                     // upper-case hex
        tag + "netcalls 1 10 9 5 6\ntail 0\n" + callers,                      // half a byte
        tag + "netcalls 1 10 9 5 6\ntail \n" + callers,                       // an empty field
        tag + "netcalls 1 10 9 5 6\ntail 0a\ncallers 1 2 3 513 0123456789abcdef\n",  // long head
        tag + "netcalls 1 10 9 5 6\ntail 0a\ncallers 1 2 3 4 0123456789abcde\n",     // short hash
        tag + "netcalls 1 10 9 5 6\ntail 0a\n" + callers + "more 1\n",  // a line too many
        tag + "netcalls 1 300 9 5 6\ntail " + std::string(582, 'a') + "\n" + callers,  // > 128
        tag + "netcalls 1 10 9 5 6\ntail 41\n" + callers,  // no append cuts a letter
    };
    for (const std::string& lines : bad) {
        EXPECT_FALSE(decode_record(with_checksum(lines)).has_value()) << lines;
    }
}

TEST(RecoveryRecord, KnowsTheCallerLogByItsFirstBytes) {
    FileSnapshot before;
    before.existed = true;
    before.length = 10;
    before.start = 9;
    before.tail = "\x1a";
    FileStatus netcalls, callers;
    netcalls.device = 1;
    netcalls.inode = 2;
    callers.device = 3;
    callers.inode = 4;
    callers.size = 5000;
    const std::string head(600, 'h');
    const RecoveryRecord record = make_record(before, netcalls, callers, head);
    EXPECT_EQ(record.callers_head_length, record_head_bytes);
    EXPECT_EQ(record.callers_head_hash, fnv1a_64(head.substr(0, record_head_bytes)));
    EXPECT_EQ(record.netcalls_length, 10);
    EXPECT_EQ(record.append_start, 9);
    EXPECT_EQ(record.old_tail, "\x1a");
    EXPECT_EQ(record.callers_inode, 4u);
    EXPECT_EQ(record.callers_size, 5000);
    EXPECT_EQ(fnv1a_64(""), 14695981039346656037ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);  // the published FNV-1a 64 of "a"
}

}  // namespace
}  // namespace quendril::testing
