// QR codes as rows of text, through libqrencode: error correction M, the smallest version that
// holds the data, segment modes chosen by the encoder. A dark module is "█", a light one a space;
// no quiet zone is added (callers put the code on an empty background).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace term {

// Empty when the data cannot be encoded (too long, or holding a NUL byte).
std::vector<std::string> qr_rows(std::string_view data);

}  // namespace term
