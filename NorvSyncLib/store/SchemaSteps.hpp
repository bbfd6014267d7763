#pragma once
// The steps that bring a store file from one schema version to the next, as SQL texts, each
// explained where it is written: the records and what is derived from them in SchemaSteps.cpp,
// the mirror's bookkeeping in MirrorSchemaSteps.cpp. Schema.cpp chains them by version. Internal
// to the schema's files.

#include "NorvSyncLib/sqlite/Sqlite.hpp"

namespace norv {

// 1.0.0: the three models' tables and their indexes.
extern const char* const kCreateSchema;
// 1.1.0 and 1.2.0: the statistics that triggers keep, then the row-change count.
extern const char* const kCreateStatistics;
extern const char* const kKeepStatistics;
// 1.3.0 and 1.4.0: the mirror's state, stamps and outbox, then one outbox entry per record.
extern const char* const kCreateMirror;
extern const char* const kCoalesceOutbox;
// 1.5.0: the change log.
extern const char* const kCreateChangeLog;
// 1.6.0: the report's sums.
extern const char* const kCreateReportSums;
// 1.7.0 to 1.9.0: members kept for a newer version, members' stamps and conflicts, steps as
// records of their own.
extern const char* const kCreateKeptMembers;
extern const char* const kCreateMemberStamps;
extern const char* const kCreateStepRecords;
// 1.10.0: the search's index of candidates.
extern const char* const kCreateSearchIndex;
// 1.11.0: stamps in the records' rows; the columns go in first.
void addStampColumns(sqlite::Database& db);
extern const char* const kStampsInRows;
// 1.12.0: the index of the search text's last characters.
extern const char* const kIndexSearchTails;

}  // namespace norv
