#pragma once
// The steps of the schema that hold the records and what is derived from them, as SQL texts, each
// explained where it is written (SchemaSteps.cpp); the mirror's steps are in MirrorSchemaSteps.hpp.
// Schema.cpp chains them all by version. Internal to the schema's files.

namespace norv {

// 1.0.0: the three models' tables and their indexes.
extern const char* const kCreateSchema;
// 1.1.0 and 1.2.0: the statistics that triggers keep, then the row-change count.
extern const char* const kCreateStatistics;
extern const char* const kKeepStatistics;
// 1.5.0: the change log.
extern const char* const kCreateChangeLog;
// 1.6.0: the report's sums.
extern const char* const kCreateReportSums;
// 1.10.0: the search's index of candidates.
extern const char* const kCreateSearchIndex;
// 1.12.0: the index of the search text's last characters.
extern const char* const kIndexSearchTails;

}  // namespace norv
