# Turns the BIP39 English word list (one word a line) into a C++ source that holds it as an array of
# string views, so the list is part of the library and never read from disk at run time.
#   cmake -DIN=<words.txt> -DOUT=<words.cpp> -P embed_wordlist.cmake
file(STRINGS "${IN}" _words)
set(_body "")
foreach(_w IN LISTS _words)
  if(NOT _w MATCHES "^[a-z]+$")
    message(FATAL_ERROR "word list ${IN}: unexpected entry '${_w}'")
  endif()
  string(APPEND _body "    \"${_w}\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} by embed_wordlist.cmake; do not edit.
#include <cstddef>
#include <string_view>

namespace kelu_core::bip39::detail {
extern const std::string_view kEnglishWords[];
extern const std::size_t kEnglishWordCount;

const std::string_view kEnglishWords[] = {
${_body}};
const std::size_t kEnglishWordCount = sizeof(kEnglishWords) / sizeof(kEnglishWords[0]);
}  // namespace kelu_core::bip39::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
