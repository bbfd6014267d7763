#pragma once
// Writes a record or a message as compact JSON into an output buffer, by walking its field table
// (RecordFields.hpp, MessageFields.hpp): members in table order, an absent optional member left
// out. A double that is not finite fails the whole value. Internal to the codec.

#include "NorvSyncLib/protocol/JsonOutput.hpp"
#include "NorvSyncLib/protocol/RecordFields.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace norv {

class FieldWriter {
public:
    explicit FieldWriter(OutputBuffer& out) : out_(out) {}
    bool failed() const { return failed_; }

    void write(const std::string& text) { putText(out_, text); }
    void write(double number) {
        if (!putNumber(out_, number)) failed_ = true;
    }
    void write(std::int64_t number) {
        char* at = out_.room(24);
        out_.commit(static_cast<size_t>(std::to_chars(at, at + 24, number).ptr - at));
    }
    void write(bool flag) { out_.put(flag ? std::string_view("true") : std::string_view("false")); }

    template <class T>
    void write(const std::vector<T>& list) {
        out_.put('[');
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out_.put(',');
            write(list[i]);
        }
        out_.put(']');
    }

    template <class Record, class = decltype(Schema<Record>::fields)>
    void write(const Record& record) {
        out_.put('{');
        bool first = true;
        std::apply([&](const auto&... fields) { (writeMember(record, fields, first), ...); }, Schema<Record>::fields);
        out_.put('}');
    }

private:
    template <class Record, class Member>
    void writeMember(const Record& record, const Field<Record, Member>& field, bool& first) {
        const Member& value = record.*field.member;
        if constexpr (IsOptional<Member>::value) {
            if (!value) return;
        }
        // Keys are plain ASCII without characters to escape.
        char* at = out_.room(field.key.size() + 4);
        size_t used = 0;
        if (!first) at[used++] = ',';
        at[used++] = '"';
        std::memcpy(at + used, field.key.data(), field.key.size());
        used += field.key.size();
        at[used++] = '"';
        at[used++] = ':';
        out_.commit(used);
        first = false;
        if constexpr (IsOptional<Member>::value) {
            write(*value);
        } else {
            write(value);
        }
    }

    OutputBuffer& out_;
    bool failed_ = false;
};

}  // namespace norv
