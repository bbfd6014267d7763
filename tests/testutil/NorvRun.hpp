#pragma once
// One run of the real `norv` binary with a chosen HOME: its arguments, what it reads on standard
// input, and what it printed and how it ended.

#include <string>
#include <vector>

namespace norv::test {

struct NorvRun {
    int status = -1;  // the exit status, or -1 when it was killed by a signal
    std::string out;
    std::string err;
};

// Runs `norv arguments...` with HOME=home, PATH and the sanitizers' settings; fails the run
// (status -1) when it takes longer than a minute.
NorvRun runNorv(const std::string& home, const std::vector<std::string>& arguments, const std::string& input = "");

}  // namespace norv::test
