/*
 * Checks the crew, the ordered pipeline and the splitting of counts, using real threads. The crew
 * tests count how often each index ran. The pipeline tests pass pieces through a recorder whose
 * stages check order and slots as they run, then compare its records once the run has returned.
 * Where timing decides a figure the tests set a bound, elsewhere an exact value.
 */
#include "platform/work_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quendril {
namespace {

TEST(WorkCrew, EveryTaskRunsOnceEachTimeTheCallingThreadRunningTheFirst) {
    for (const int threads : {1, 2, 5, max_work_threads, 40}) {
        WorkCrew crew(threads);
        EXPECT_GE(crew.size(), 1);
        // Only an upper bound, as the host may give fewer threads; 40 is cut to 8.
        EXPECT_LE(crew.size(), std::min(threads, max_work_threads));
        // Many short rounds in a row would show a helper that missed a round or ran one twice.
        for (int round = 0; round < 50; ++round) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(crew.size()));
            std::thread::id first;
            crew.run([&](int index) {
                ++runs[static_cast<std::size_t>(index)];
                if (index == 0) first = std::this_thread::get_id();
            });
            for (const std::atomic<int>& count : runs) ASSERT_EQ(count.load(), 1) << threads;
            EXPECT_EQ(first, std::this_thread::get_id());
        }
    }
}

TEST(WorkCrew, WhatATaskThrowsComesOutOfTheRunAndTheCrewGoesOn) {
    WorkCrew crew(4);
    // Task 0 throws on the calling thread, the last index on a helper if there is one: two ways
    // for an exception to reach the caller.
    for (const int thrower : {0, crew.size() - 1}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(crew.run([&](int index) {
            ++ran;
            if (index == thrower) throw std::runtime_error("task");
        }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), crew.size());  // the others ran to their end
    }
    // A failure left over from the rounds before would be thrown again here.
    std::atomic<int> ran{0};
    crew.run([&](int) { ++ran; });
    EXPECT_EQ(ran.load(), crew.size());
}

// Pieces that record what each stage saw: the slots hold the piece worked on in them.
struct RecordedPipeline {
    RecordedPipeline(std::size_t slots, std::size_t count) : held(slots, -1), pieces(count) {}

    // The stages hold this record's address, so it must outlive them. Only the calling thread
    // changes taken and given; worked is atomic because several threads may raise it at once.
    OrderedPipeline::Stages stages() {
        OrderedPipeline::Stages stages;
        stages.take_in = [this](std::size_t piece, std::size_t slot) {
            EXPECT_EQ(piece, taken.size());
            EXPECT_EQ(slot, piece % held.size());
            taken.push_back(piece);
            const long in_flight = static_cast<long>(taken.size()) - static_cast<long>(given.size());
            EXPECT_LE(in_flight, static_cast<long>(held.size()));
            // None is reached only with 0 pieces; with 97, piece 96 already says Last.
            if (piece >= pieces) return OrderedPipeline::Taken::None;
            return piece + 1 == pieces ? OrderedPipeline::Taken::Last
                                       : OrderedPipeline::Taken::Piece;
        };
        stages.work = [this](std::size_t piece, std::size_t slot) {
            held[slot] = static_cast<long>(piece);
            ++worked;
            return piece != stop_in_work;
        };
        stages.give_out = [this](std::size_t piece, std::size_t slot) {
            EXPECT_EQ(held[slot], static_cast<long>(piece));  // its slot still holds it
            given.push_back(piece);
            return piece != stop_in_give_out;
        };
        return stages;
    }

    std::vector<long> held;
    std::size_t pieces;
    // No piece in these tests has this number, so by default nothing stops.
    std::size_t stop_in_work = static_cast<std::size_t>(-1);
    std::size_t stop_in_give_out = static_cast<std::size_t>(-1);
    std::vector<std::size_t> taken;
    std::vector<std::size_t> given;
    std::atomic<std::size_t> worked{0};
};

TEST(OrderedPipeline, EveryPieceIsGivenOutOnceInOrderWithAtMostTheSlotsInFlight) {
    WorkCrew crew(max_work_threads);
    for (const int threads : {1, 2, 3, max_work_threads}) {
        // With 1 slot, each piece must be given out before the next is taken in.
        for (const std::size_t slots : {1u, 2u, 5u}) {
            for (const std::size_t pieces : {0u, 1u, 2u, 97u}) {
                RecordedPipeline recorded(slots, pieces);
                EXPECT_EQ(OrderedPipeline::run(crew, threads, slots, recorded.stages()), pieces);
                std::vector<std::size_t> expected(pieces);
                for (std::size_t i = 0; i < pieces; ++i) expected[i] = i;
                EXPECT_EQ(recorded.given, expected) << threads << " " << slots;
                EXPECT_EQ(recorded.worked.load(), pieces);
            }
        }
    }
}

TEST(OrderedPipeline, AStageThatStopsOrThrowsEndsItWithThePiecesBefore) {
    WorkCrew crew(4);
    for (const int threads : {1, 4}) {
        RecordedPipeline in_work(3, 50);
        in_work.stop_in_work = 20;
        const std::size_t given = OrderedPipeline::run(crew, threads, 3, in_work.stages());
        // Earlier pieces may still be waiting when the stop comes, so fewer than 20 can be out.
        // Piece 20 never is, so at most 20 + 3 = 23 are taken in.
        EXPECT_LE(given, 20u);
        EXPECT_LT(in_work.taken.size(), 24u);  // nothing taken in far past the stop

        RecordedPipeline in_give_out(3, 50);
        in_give_out.stop_in_give_out = 20;
        EXPECT_EQ(OrderedPipeline::run(crew, threads, 3, in_give_out.stages()), 20u);
        // The stage records piece 20 before refusing it, while the run counts only 0 to 19.
        EXPECT_EQ(in_give_out.given.size(), 21u);

        RecordedPipeline thrown(3, 50);
        OrderedPipeline::Stages stages = thrown.stages();
        stages.work = [&](std::size_t piece, std::size_t slot) {
            if (piece == 10) throw std::runtime_error("work");
            thrown.held[slot] = static_cast<long>(piece);
            return true;
        };
        EXPECT_THROW(OrderedPipeline::run(crew, threads, 3, stages), std::runtime_error);
        EXPECT_LE(thrown.given.size(), 10u);
    }
    // The crew goes on.
    RecordedPipeline after(2, 9);
    EXPECT_EQ(OrderedPipeline::run(crew, 4, 2, after.stages()), 9u);
}

// 7 items in 3 parts begin at 0, 3 and 5 and end at 7: sizes 3, 2 and 2. With fewer items than
// parts, the last parts are empty.
TEST(PartBegin, SplitsCountsEvenlyInOrder) {
    for (const std::size_t count : {0u, 1u, 7u, 8u, 1000u}) {
        for (int parts = 1; parts <= 9; ++parts) {
            EXPECT_EQ(part_begin(count, parts, 0), 0u);
            EXPECT_EQ(part_begin(count, parts, parts), count);
            for (int i = 0; i < parts; ++i) {
                // Unsigned: a begin that went backwards would wrap to a huge size and fail the
                // upper bound.
                const std::size_t size =
                    part_begin(count, parts, i + 1) - part_begin(count, parts, i);
                EXPECT_LE(size, count / static_cast<std::size_t>(parts) + 1);
                EXPECT_GE(size, count / static_cast<std::size_t>(parts));
            }
        }
    }
}

}  // namespace
}  // namespace quendril
