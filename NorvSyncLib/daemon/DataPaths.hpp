#pragma once
// Where one user's daemon keeps its files: the data directory "orbwell" under the user's data
// home ($XDG_DATA_HOME when set and absolute, else $HOME/.local/share, HOME falling back to the
// password database), and inside it the socket "norv.sock", the store "orbwell.store", the
// instance lock "norv.lock", the mirror's settings "mirror.conf", the daemon's other settings
// "norvsync.conf" and the folder of daily backups "backups". The only place that joins these
// names.

#include <string>

namespace norv {

struct DataPaths {
    std::string dataDirectory;
    std::string socketPath;
    std::string storePath;
    std::string lockPath;
    std::string mirrorConfigPath;
    std::string settingsPath;
    std::string backupDirectory;

    // Throws std::runtime_error when no home directory can be found.
    static DataPaths fromEnvironment();
    // The files of a data directory given by its path (trailing slashes dropped).
    static DataPaths inDirectory(std::string directory);
};

}  // namespace norv
