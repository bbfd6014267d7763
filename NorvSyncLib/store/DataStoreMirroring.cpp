// How the persistent store stamps its changes for the mirror and lends it its port: every change
// of a record takes a stamp of the store's clock (only the members it changed, where the record's
// earlier body is known) and, while the store is mirrored, a place in the outbox; other programs'
// changes are stamped the same way.

#include "NorvSyncLib/store/ChangeRecord.hpp"
#include "NorvSyncLib/store/DataStoreImpl.hpp"
#include "NorvSyncLib/store/MemberMerge.hpp"
#include "NorvSyncLib/store/MirroredKinds.hpp"
#include "NorvSyncLib/store/MirrorPort.hpp"
#include "NorvSyncLib/store/MirrorState.hpp"
#include "NorvSyncLib/store/Rows.hpp"

namespace norv {

using sqlite::Database;

std::optional<std::string> DataStore::Impl::bodyBeforeChange(Database& db, const char* kind, const Uuid& key) {
    if (!mirrored) return std::nullopt;
    return mirroredKind(kind)->body(db, key);
}

void DataStore::Impl::noteChange(Database& db, const char* kind, const Uuid& key, const std::optional<std::string>& before) {
    std::optional<std::vector<std::string>> changed;
    if (before && !before->empty()) {
        if (auto after = mirroredKind(kind)->body(db, key); after && !after->empty()) changed = changedMembers(*before, *after);
    }
    recordLocalChange(db, *clock, mirrored, kind, rows::uuidBlob(key), changed ? &*changed : nullptr);
    queuedForMirror = queuedForMirror || mirrored;
}

ProgramCommits::Hooks DataStore::Impl::programHooks() {
    return {.stamp =
                [this](Database& db, const char* kind, const std::string& keyBlob) {
                    recordLocalChange(db, *clock, mirrored, kind, keyBlob);
                    queuedForMirror = queuedForMirror || mirrored;
                },
            .stampedOnItsOwn =
                [this](bool stampedAny) {
                    if (stampedAny && mirrored) ringQueued();
                },
            .announce =
                [this](std::int64_t newest) {
                    if (onRemoteChange) onRemoteChange();
                    if (onChanges) onChanges(newest);
                }};
}

void DataStore::Impl::ringQueued() {
    std::lock_guard lock(queuedMutex);
    if (onQueued) onQueued();
}

MirrorPort DataStore::mirrorPort() {
    Impl* impl = impl_.get();
    // Other programs' changes made while nobody stamped them (the daemon was not running) go
    // out with the first push.
    impl->writer.runBetweenBatches([impl](Database& db) {
        impl->mirrored = true;
        impl->programs.stampAll(db);
    });
    return {.readers = impl->readers,
            .writeAndWait = [impl](MirrorPort::WriteBody body) { impl->writeAndWait(std::move(body)); },
            .writeAllAndWait = [impl](std::vector<MirrorPort::WriteBody> bodies) { impl->writeAllAndWait(std::move(bodies)); },
            .clock = impl->clock,
            .device = impl->clock->latest().device,
            .announce = [impl] { impl->announceRemoteChange(); },
            .onQueued =
                [impl](std::function<void()> onQueued) {
                    std::lock_guard lock(impl->queuedMutex);
                    impl->onQueued = std::move(onQueued);
                }};
}

void DataStore::forgetMirror() {
    impl_->writer.runBetweenBatches([](Database& db) { norv::forgetMirror(db); });
}

}  // namespace norv
