#pragma once
// Where one user's daemon keeps its files: the data directory "orbwell" under the user's data
// home ($XDG_DATA_HOME when set and absolute, else $HOME/.local/share, HOME falling back to the
// password database), the socket "norv.sock" and the store "orbwell.store" inside it. The only
// place that joins these names.

#include <string>

namespace norv {

struct DataPaths {
    std::string dataDirectory;
    std::string socketPath;
    std::string storePath;

    // Throws std::runtime_error when no home directory can be found.
    static DataPaths fromEnvironment();
};

}  // namespace norv
