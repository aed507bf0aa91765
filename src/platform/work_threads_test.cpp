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
        EXPECT_LE(crew.size(), std::min(threads, max_work_threads));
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
    for (const int thrower : {0, crew.size() - 1}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(crew.run([&](int index) {
            ++ran;
            if (index == thrower) throw std::runtime_error("task");
        }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), crew.size());  // the others ran to their end
    }
    std::atomic<int> ran{0};
    crew.run([&](int) { ++ran; });
    EXPECT_EQ(ran.load(), crew.size());
}

TEST(PartBegin, SplitsCountsEvenlyInOrder) {
    for (const std::size_t count : {0u, 1u, 7u, 8u, 1000u}) {
        for (int parts = 1; parts <= 9; ++parts) {
            EXPECT_EQ(part_begin(count, parts, 0), 0u);
            EXPECT_EQ(part_begin(count, parts, parts), count);
            for (int i = 0; i < parts; ++i) {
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
