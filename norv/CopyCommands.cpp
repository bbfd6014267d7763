// norv's subcommands of copies of the store: backup (written by the daemon while it serves) and
// restore (put in place of the store while no daemon runs).

#include "Cli.hpp"
#include "Presenting.hpp"

#include "NorvSyncLib/common/Files.hpp"
#include "NorvSyncLib/daemon/InstanceLock.hpp"
#include "NorvSyncLib/protocol/Codec.hpp"
#include "NorvSyncLib/store/StoreBackup.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>

namespace norv::cli {
namespace {

std::string sizeText(std::int64_t bytes) {
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
}

std::string copyText(std::int64_t transactions, std::int64_t sessions) {
    return fmt::format("{} transaction{} and {} session{}", transactions, transactions == 1 ? "" : "s", sessions,
                       sessions == 1 ? "" : "s");
}

int runBackup(const Context& context, const std::string& file) {
    // A store of a million records takes seconds to copy: the answer is waited for longer.
    LineClient link(context.socketPath, std::max<std::chrono::milliseconds>(context.timeout, std::chrono::minutes(10)));
    Request::Params params;
    params.path = std::filesystem::absolute(file).lexically_normal().string();
    return present(context, link.call("backup", params), [](const Response& answer) {
        const auto& copy = *answer.result->backup;
        fmt::print("Backed up {} to {} ({})\n", copyText(copy.transactions, copy.sessions), copy.path, sizeText(copy.bytes));
    });
}

// The lock of the data directory, so that no daemon starts while the store is swapped.
InstanceLock lockForRestore(const DataPaths& paths) {
    try {
        createPrivateDirectories(paths.dataDirectory);  // a first restore on a new machine
        return InstanceLock(paths);
    } catch (const std::exception& error) {
        throw CliFailure(kDaemonError, std::string(error.what()) + "; stop it (systemctl --user stop norvsync) and restore again");
    }
}

int runRestore(const Context& context, const std::string& file) {
    const DataPaths paths = context.dataPaths();
    const InstanceLock lock = lockForRestore(paths);
    StoreCopySummary restored;
    try {
        restored = restoreStore(std::filesystem::absolute(file).lexically_normal().string(), paths.storePath);
    } catch (const std::exception& error) {
        throw CliFailure(kUsageError, error.what());
    }
    if (!context.human) {
        printLine(fmt::format("{{\"restored\":{},\"store\":{},\"transactions\":{},\"sessions\":{},\"replaced\":{}}}",
                              encodeText(restored.path), encodeText(paths.storePath), restored.transactions,
                              restored.sessions, encodeText(replacedPath(paths.storePath))));
        return kSuccess;
    }
    fmt::print("Restored {} from {}\n", copyText(restored.transactions, restored.sessions), restored.path);
    fmt::print("The store it replaced is kept as {}\n", replacedPath(paths.storePath));
    fmt::print("Start NorvSync again: systemctl --user start norvsync\n");
    return kSuccess;
}

}  // namespace

void addCopyCommands(CLI::App& app, Arguments& a, Action& action) {
    auto* backup = app.add_subcommand("backup", "Write a copy of the store while the daemon serves (owner-only)");
    backup->add_option("FILE", a.source, "the copy to write; nothing may be there yet")->required();
    backup->callback([&] { action = [&](const Context& c) { return runBackup(c, a.source); }; });
    auto* restore = app.add_subcommand("restore", "Put a backup in place of the store (stop the daemon first)");
    restore->add_option("FILE", a.source, "a copy written by norv backup")->required();
    restore->callback([&] { action = [&](const Context& c) { return runRestore(c, a.source); }; });
}

}  // namespace norv::cli
