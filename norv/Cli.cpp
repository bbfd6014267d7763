/*
 * Supplies what subcommands share: a connection made from the context, the paths of the data
 * directory's files, and the listing filters as options of a command.
 */
#include "Cli.hpp"

#include <CLI/CLI.hpp>

#include <filesystem>

namespace norv::cli {

LineClient Context::connect() const { return LineClient(socketPath, timeout); }

DataPaths Context::dataPaths() const {
    if (!socketGiven) return DataPaths::fromEnvironment();
    // A bare file name has no parent: "n.sock" gives "", taken as ".", while "/tmp/n/n.sock" gives
    // "/tmp/n".
    const std::string parent = std::filesystem::path(socketPath).parent_path().string();
    return DataPaths::inDirectory(parent.empty() ? "." : parent);
}

// The options keep references to these fields and fill them during parsing, so `filters` must
// outlive the parse.
void addListFilters(CLI::App* command, Request::Params& filters) {
    command->add_option("--from", filters.from, "first day, YYYY-MM-DD");
    command->add_option("--to", filters.to, "last day, YYYY-MM-DD");
    command->add_option("--search", filters.search, "text to find in the bank text, description, category...");
    command->add_option("--category", filters.category, "only this category");
    command->add_option("--account", filters.account, "only this account");
    command->add_option("--limit", filters.limit, "at most this many");
    command->add_option("--offset", filters.offset, "skip this many first");
}

}  // namespace norv::cli
