#!/usr/bin/env bash
# Installs a build into a temporary prefix, then checks what a user of the package meets there:
# the programs, the public headers only (each compiling alone), the systemd units (with systemd-analyze when the
# machine has it), and a tiny program built against the library once through
# find_package(NorvSyncLib) and once through pkg-config.
# Usage: installed_package_test.sh BUILD_DIR
set -euo pipefail
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/NorvSync" ] || fail "bin/NorvSync missing"
[ -x "$prefix/bin/norv" ] || fail "bin/norv missing"
[ -f "$prefix/include/NorvSyncLib/transport/BlockingClient.hpp" ] || fail "public header missing"
[ ! -e "$prefix/include/NorvSyncLib/sqlite/Sqlite.hpp" ] || fail "internal header installed"
[ ! -e "$prefix/include/NorvSyncLib/mirror/ledger/MirrorLedger.hpp" ] || fail "internal header installed"
"$prefix/bin/norv" --version | grep -q '^norv ' || fail "norv --version"
man -M "$prefix/share/man" -w norv >/dev/null 2>&1 || fail "man norv does not find the installed page"
man -M "$prefix/share/man" norv 2>/dev/null | grep -q 'talk to the NorvSync daemon' || fail "man norv shows another page"
[ -f "$prefix/share/bash-completion/completions/norv" ] || fail "bash completion missing"
[ -f "$prefix/share/zsh/site-functions/_norv" ] || fail "zsh completion missing"

units=$prefix/lib/systemd/user
grep -qx "ExecStart=$prefix/bin/NorvSync" "$units/norvsync.service" || fail "ExecStart does not name the installed daemon"
if command -v systemd-analyze >/dev/null; then
  # The system manager's checks (a user manager needs a session this machine may not have).
  verdict=$(cd "$units" && systemd-analyze verify norvsync.service norvsync.socket 2>&1) ||
    fail "systemd-analyze verify: $verdict"
  [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
else
  echo "systemd-analyze not found: unit files not verified"
fi

mkdir "$work/app"
cat > "$work/app/main.cpp" <<'CPP'
#include "NorvSyncLib/import/CsvRecords.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/transport/BlockingClient.hpp"

#include <iostream>

int main(int argc, char** argv) {
    std::cout << norv::encodeLine(norv::Request{7, "ping", std::nullopt}).value_or("?\n");
    std::cout << norv::readCsv("date,amount\n2024-01-01,1\n", {}).records.size() << " record\n";
    norv::BlockingClient client(argv[argc - 1]);
    try {
        client.connect();
    } catch (const std::exception& error) {
        std::cout << "no daemon\n";
    }
}
CPP
cat > "$work/app/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(app CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(NorvSyncLib 1 REQUIRED)
add_executable(app main.cpp)
target_link_libraries(app NorvSyncLib::NorvSyncLib)
CMAKE
expected=$'{"id":7,"method":"ping"}\n1 record\nno daemon'

cmake -S "$work/app" -B "$work/app/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/app/build" >/dev/null
[ "$("$work/app/build/app" "$work/none.sock")" = "$expected" ] || fail "the program built with find_package"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# Every installed header compiles alone: it includes what it needs, and nothing that is not installed.
headers=0
while IFS= read -r header; do
  relative=${header#"$prefix/include/"}
  # shellcheck disable=SC2046
  echo "#include \"$relative\"" | g++ -std=c++20 -fsyntax-only -x c++ - $(pkg-config --cflags norvsynclib) 2>"$work/header.err" ||
    fail "$relative does not compile alone: $(head -5 "$work/header.err")"
  headers=$((headers + 1))
done < <(find "$prefix/include/NorvSyncLib" -name '*.hpp')
[ "$headers" -ge 10 ] || fail "only $headers public headers installed"
# shellcheck disable=SC2046
g++ -std=c++20 "$work/app/main.cpp" -o "$work/app/with-pkg-config" $(pkg-config --cflags --libs norvsynclib)
[ "$("$work/app/with-pkg-config" "$work/none.sock")" = "$expected" ] || fail "the program built with pkg-config"
echo "installed package: programs, headers, units, find_package and pkg-config all work"
