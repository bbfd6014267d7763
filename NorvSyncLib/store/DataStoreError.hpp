#pragma once
// The persistent store's own errors: invalid data in a record, and a store file that was removed
// or replaced under the daemon. Its what() is the message alone, the text that reaches clients
// ("Bad UUID or date", "Bad session UUID: " + id).

#include <stdexcept>
#include <string>

namespace norv {

class DataStoreError : public std::runtime_error {
public:
    static DataStoreError invalidData(const std::string& message) { return DataStoreError(message); }
    static DataStoreError fileLost() {
        return DataStoreError("The store file was removed or replaced; the write was not made");
    }

private:
    explicit DataStoreError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace norv
