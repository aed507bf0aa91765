#pragma once
// Whether the tests run under Wine, for what Wine does otherwise than Windows.

namespace quendril::testing {

bool running_under_wine();

}  // namespace quendril::testing
