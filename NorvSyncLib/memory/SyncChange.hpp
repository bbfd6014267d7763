#pragma once
// One change travelling from a simulated device to the shared record set: an upsert carrying
// the whole record, or a delete carrying the key. A plain value.

#include "NorvSyncLib/protocol/Records.hpp"

#include <string>
#include <variant>

namespace norv {

struct SyncChange {
    struct Upsert {
        TransactionDTO record;
    };
    struct Delete {
        std::string uuid;
    };

    static SyncChange upsert(TransactionDTO record) { return {Upsert{std::move(record)}}; }
    static SyncChange delete_(std::string uuid) { return {Delete{std::move(uuid)}}; }

    std::variant<Upsert, Delete> change;
};

}  // namespace norv
