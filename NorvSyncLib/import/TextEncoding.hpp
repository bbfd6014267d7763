#pragma once
// The text of an exported file in UTF-8, whatever the program that wrote it used: a byte-order
// mark (UTF-8, UTF-16 either way round) is read and dropped; bytes that are not UTF-8 are read as
// Windows-1252, of which Latin-1's printable characters are a part, so that "Café" from an older
// program stays "Café" rather than becoming invalid text.

#include <string>

namespace norv {

struct DecodedText {
    std::string text;
    const char* encoding;  // "UTF-8", "UTF-16LE", "UTF-16BE" or "Windows-1252"
};

DecodedText decodedText(const std::string& bytes);

}  // namespace norv
