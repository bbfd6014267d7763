#pragma once
// The key of an imported record that has none: derived from its content, so that importing the
// same file again finds the same records instead of adding copies. The n-th record of a file with
// the same day, bank text, amount and account gets the same key at every import: two equal card
// payments on one day stay two records, and fields a person edits later (description, category,
// tags) do not move it.

#include "NorvSyncLib/protocol/Records.hpp"

#include <map>
#include <string>

namespace norv {

// The key of a record that a bank names itself (OFX's FITID, a CAMT entry reference), in the same
// namespace: with the account in the name, two accounts' identifiers never meet.
std::string bankIdentityUuid(const std::string& account, const std::string& bankId);

class DerivedUuids {
public:
    // A version 5 UUID in the import's own namespace, in canonical form.
    std::string next(const TransactionDTO& record);

private:
    std::map<std::string, int> seen_;
};

}  // namespace norv
