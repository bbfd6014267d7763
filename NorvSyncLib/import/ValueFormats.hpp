#pragma once
// How a file writes its days and amounts, found from the values themselves. Nothing is guessed:
// when the values read two ways (every day <= 12, or only "1,234"-like amounts), ImportError says
// so with an example and names the flag that settles it.

#include <optional>
#include <string>
#include <vector>

namespace norv {

// The strptime(3) format that reads every value as a valid day. `what` names the values in the
// error ("the dates of column \"Datum\""). Empty values are passed over, and so are values no
// form reads (a total line below the rows), which the reader names as bad rows.
std::string findDateFormat(const std::vector<std::string>& values, const std::string& what);

// True for "1.234,56", false for "1,234.56"; false too when no value has a decimal part.
bool findDecimalComma(const std::vector<std::string>& values, const std::string& what);

}  // namespace norv
