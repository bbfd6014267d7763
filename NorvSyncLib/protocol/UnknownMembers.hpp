#pragma once
// The members of a record's JSON object that this version has no field for: what a newer version
// added. A device keeps them as they came and writes them back into the record's next body, so
// that an older device does not erase a newer one's data by editing a record.

#include <string>
#include <string_view>

namespace norv {

// The members of the object `body` whose keys the record's table does not name, as the text
// between an object's braces (`"merchant":"Le Pain","geo":{...}`, each value minified); empty
// when there are none or the body is not an object.
std::string unknownTransactionMembers(std::string_view body);
std::string unknownSessionMembers(std::string_view body);
std::string unknownStepMembers(std::string_view body);

// `body` (an object) with `members` (as above) added before its closing brace.
std::string withMembers(std::string body, const std::string& members);

}  // namespace norv
