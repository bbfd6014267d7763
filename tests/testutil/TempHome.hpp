#pragma once
// A temporary home directory for one test, removed with everything in it afterwards.

#include <string>

namespace norv::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& path() const { return path_; }
    std::string dataDirectory() const { return path_ + "/.local/share/orbwell"; }
    std::string socketPath() const { return dataDirectory() + "/norv.sock"; }
    std::string storePath() const { return dataDirectory() + "/orbwell.store"; }

private:
    std::string path_;
};

}  // namespace norv::test
