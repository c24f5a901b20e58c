// Text helpers of the views and the onboarding flow: white space in the Unicode sense (ICU's
// White_Space property), so a phrase or name pasted with no-break or ideographic spaces is cut
// the same way as one typed with blanks.
//
//   views::trim_white_space("  ab \n") == "ab"
//   views::split_white_space("a\t b") == {"a", "b"}
//
// Pure functions; any thread. Invalid UTF-8 bytes count as non-space characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelu_client::views {

// The text without white space at either end; inner spacing stays.
std::string_view trim_white_space(std::string_view text);

// The text in upper case by the full Unicode rules ("ß" gives "SS").
std::string to_upper(std::string_view text);

// The pieces between runs of white space, in order, with no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace kelu_client::views
