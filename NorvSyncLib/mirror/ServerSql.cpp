#include "NorvSyncLib/mirror/ServerSql.hpp"

#include <stdexcept>

namespace norv {

PgResult execute(PGconn* server, const std::string& sql, const std::vector<std::string>& parameters) {
    std::vector<const char*> values;
    for (const auto& parameter : parameters) values.push_back(parameter.c_str());
    PgResult result(PQexecParams(server, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0),
                    &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(server));
    return result;
}

}  // namespace norv
