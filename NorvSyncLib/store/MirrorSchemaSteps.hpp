#pragma once
// The steps of the schema that hold the mirror's bookkeeping beside the records, as SQL texts,
// each explained where it is written (MirrorSchemaSteps.cpp). Schema.cpp chains them with the
// records' steps (SchemaSteps.hpp) by version. Internal to the schema's files.

#include "NorvSyncLib/sqlite/Sqlite.hpp"

namespace norv {

// 1.3.0 and 1.4.0: the mirror's state, stamps and outbox, then one outbox entry per record.
extern const char* const kCreateMirror;
extern const char* const kCoalesceOutbox;
// 1.7.0 to 1.9.0: members kept for a newer version, members' stamps and conflicts, steps as
// records of their own.
extern const char* const kCreateKeptMembers;
extern const char* const kCreateMemberStamps;
extern const char* const kCreateStepRecords;
// 1.11.0: stamps in the records' rows; the columns go in first.
void addStampColumns(sqlite::Database& db);
extern const char* const kStampsInRows;
// 1.13.0: records' lives are counted, and tombstones the server let go of are kept aside, not
// forgotten; the columns go in first.
void addLifeAndAsideColumns(sqlite::Database& db);
extern const char* const kLivesCountedAndTombstonesKeptAside;

}  // namespace norv
