#pragma once
// What a column of a bank export holds, from its header as banks write it: in English and the
// main European languages, in any case, with a currency or unit after it ("Betrag (EUR)",
// "Amount [USD]", "Amount EUR"). Besides the record's own field keys, two columns that are not
// fields: "debit" and "credit", which together make the signed amount.

#include <optional>
#include <string>
#include <string_view>

namespace norv {

struct HeaderMeaning {
    std::string_view key;  // a transaction field's key, "debit" or "credit"
    size_t rank;           // 0 for the field's own key; the lower, the more certain
};

std::optional<HeaderMeaning> meaningOfHeader(std::string_view header);

}  // namespace norv
