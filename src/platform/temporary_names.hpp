#pragma once
// The names create_temporary makes, alike on every host: a prefix and random letters.

#include <cstddef>

namespace quendril::detail {

inline constexpr char temporary_letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t temporary_random_length = 8;

}  // namespace quendril::detail
