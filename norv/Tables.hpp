#pragma once
// What `norv` shows on a terminal: aligned tables and short summaries of the daemon's answers.
// (Piped, or with --json, it prints the daemon's lines instead; see Presenting.hpp.)

#include "NorvSyncLib/protocol/Messages.hpp"

#include <cstdio>
#include <vector>

namespace norv::cli {

void printTransactionTable(std::FILE* out, const std::vector<TransactionDTO>& records, std::int64_t count);
void printTransaction(std::FILE* out, const TransactionDTO& record);
void printStats(std::FILE* out, const Response::StatsPayload& stats);
void printSessionTable(std::FILE* out, const std::vector<SessionDTO>& sessions);
void printChangeTable(std::FILE* out, const std::vector<ChangeDTO>& changes, std::int64_t cursor, bool more);
void printSession(std::FILE* out, const SessionDTO& session);
void printConflictTable(std::FILE* out, const std::vector<ConflictDTO>& conflicts);

// A text cut to at most `columns` characters (counted as code points), with an ellipsis.
std::string shortened(const std::string& text, size_t columns);

}  // namespace norv::cli
