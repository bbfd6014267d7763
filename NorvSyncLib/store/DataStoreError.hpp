#pragma once
// The persistent store's own error: invalid data in a record. Its what() is the message alone,
// the text that reaches clients ("Bad UUID or date", "Bad session UUID: " + id).

#include <stdexcept>
#include <string>

namespace norv {

class DataStoreError : public std::runtime_error {
public:
    static DataStoreError invalidData(const std::string& message) { return DataStoreError(message); }

private:
    explicit DataStoreError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace norv
