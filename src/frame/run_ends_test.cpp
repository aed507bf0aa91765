#include "frame/run_ends.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/run_log.hpp"
#include "support/source_text.hpp"

namespace quendril::testing {
namespace {

// The words of the code's own list, in its order.
std::vector<std::string> listed_words() {
    std::vector<std::string> words;
    for (const EndKind& kind : end_kinds()) words.emplace_back(kind.word);
    return words;
}

// Every kind of the list is one a run or a command line can end with, and no two share a word:
// the list is the run log's vocabulary, not a copy of it.
TEST(RunEnds, TheListHoldsEveryEndTheRunLogWrites) {
    std::set<std::string> reached;
    for (const RunEnd end : {RunEnd::Running, RunEnd::Done, RunEnd::StoppedBeforeRewrite,
                             RunEnd::NothingToDo, RunEnd::InvalidPath, RunEnd::BoardBusy,
                             RunEnd::BoardRefused, RunEnd::BoardUnusable, RunEnd::FatalReport}) {
        for (const bool errors : {false, true}) {
            RunFigures figures;
            figures.end = end;
            figures.error_lines = errors ? 1 : 0;
            const std::string line = run_log_line("T", "/b", figures, "\r\nDisk full\r\n");
            const std::string word(end_kind(figures).word);
            EXPECT_NE(line.find(" end=" + word), std::string::npos) << line;
            reached.insert(word);
        }
    }
    const std::string refused_option = refused_option_line("T", "/b", "-x");
    const std::string refused_board = refused_board_line("T", "/b", 2);
    for (const std::string& word : listed_words()) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(reached.count(word) == 1 ||
                    refused_option.find(" end=" + word + " ") != std::string::npos ||
                    refused_board.find(" end=" + word + " ") != std::string::npos);
    }
    const std::vector<std::string> words = listed_words();
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), words.size());
    // An end the program does not know is never taken for a clean one.
    EXPECT_EQ(end_named("no such end").strict_status, status_errors);
}

// The cells of each row of the markdown tables in text.
std::vector<std::vector<std::string>> table_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] != '|') continue;
        std::vector<std::string> cells;
        std::string cell;
        for (std::size_t at = first + 1; at < line.size(); ++at) {
            if (line[at] != '|') {
                cell += line[at];
                continue;
            }
            const std::size_t from = cell.find_first_not_of(' ');
            cells.push_back(from == std::string::npos
                                ? ""
                                : cell.substr(from, cell.find_last_not_of(' ') - from + 1));
            cell.clear();
        }
        rows.push_back(cells);
    }
    return rows;
}

const std::regex end_word("[a-z]+(-[a-z]+)*");

// The words in backquotes of a cell that have the shape of an end's word.
std::vector<std::string> quoted_words(const std::string& cell) {
    std::vector<std::string> words;
    const std::regex quoted("`([^`]*)`");
    for (std::sregex_iterator at(cell.begin(), cell.end(), quoted), end; at != end; ++at) {
        const std::string word = (*at)[1].str();
        if (std::regex_match(word, end_word)) words.push_back(word);
    }
    return words;
}

// The README's table of ends lists the code's, in its order; its table of exit statuses gives
// each end the status the code gives it, and names every end once.
TEST(RunEnds, TheReadmeListsEveryEndAndItsStatusAsTheCodeHasThem) {
    const std::string readme = source_tree_file("README.md");
    std::vector<std::string> ends;
    std::map<std::string, int> statuses;
    for (const std::vector<std::string>& row : table_rows(readme)) {
        if (row.size() < 2) continue;
        const std::vector<std::string> first = quoted_words(row[0]);
        if (first.size() == 1 && row[0] == "`" + first[0] + "`") ends.push_back(first[0]);
        if (std::regex_match(row[0], std::regex("[0-9]+"))) {
            for (const std::string& word : quoted_words(row[1])) {
                EXPECT_EQ(statuses.count(word), 0u) << word << " has two statuses";
                statuses[word] = std::stoi(row[0]);
            }
        }
    }
    EXPECT_EQ(ends, listed_words());
    for (const EndKind& kind : end_kinds()) {
        SCOPED_TRACE(std::string(kind.word));
        ASSERT_EQ(statuses.count(std::string(kind.word)), 1u);
        EXPECT_EQ(statuses[std::string(kind.word)], kind.strict_status);
    }
    EXPECT_EQ(statuses.size(), end_kinds().size());
}

// The bold words of a line of the man page's source (.B, .BR and .RB alternate their fonts).
std::vector<std::string> bold_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream parts(line);
    std::string macro;
    parts >> macro;
    int index = 0;
    for (std::string word; parts >> word; ++index) {
        const bool bold = macro == ".B" || (macro == ".BR" && index % 2 == 0) ||
                          (macro == ".RB" && index % 2 == 1);
        if (bold) words.push_back(word);
    }
    return words;
}

// The man page lists the code's ends under RUN LOG, in its order, and under EXIT STATUS gives
// each the status the code gives it.
TEST(RunEnds, TheManPageListsEveryEndAndItsStatusAsTheCodeHasThem) {
    const std::string page = source_tree_file("quendril.1");
    std::vector<std::string> ends;
    {
        std::istringstream lines(man_section(page, "RUN LOG"));
        std::string previous;
        for (std::string line; std::getline(lines, line); previous = line) {
            if (previous != ".TP") continue;
            for (const std::string& word : bold_words(line)) {
                if (std::regex_match(word, end_word)) ends.push_back(word);
            }
        }
    }
    EXPECT_EQ(ends, listed_words());

    std::map<std::string, int> statuses;
    std::istringstream lines(man_section(page, "EXIT STATUS"));
    std::string previous;
    int status = -1;  // the status of the item being read; -1 outside an item
    for (std::string line; std::getline(lines, line); previous = line) {
        if (line == ".PP" || line.starts_with(".SH")) status = -1;
        if (previous == ".TP") {
            const std::vector<std::string> words = bold_words(line);
            status = words.size() == 1 && std::regex_match(words[0], std::regex("[0-9]+"))
                         ? std::stoi(words[0])
                         : -1;
            continue;
        }
        if (status < 0) continue;
        for (const std::string& word : bold_words(line)) {
            if (!std::regex_match(word, end_word)) continue;
            EXPECT_EQ(statuses.count(word), 0u) << word << " has two statuses";
            statuses[word] = status;
        }
    }
    for (const EndKind& kind : end_kinds()) {
        SCOPED_TRACE(std::string(kind.word));
        ASSERT_EQ(statuses.count(std::string(kind.word)), 1u);
        EXPECT_EQ(statuses[std::string(kind.word)], kind.strict_status);
    }
    EXPECT_EQ(statuses.size(), end_kinds().size());
}

}  // namespace
}  // namespace quendril::testing
