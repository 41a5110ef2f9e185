#pragma once
// A thin RAII layer over the SQLite C interface for the history store: one connection, its
// prepared statements, and values that only ever reach SQL as bound parameters. Error texts are
// SQLite's own messages, which reach the callers unchanged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace sorvi::managers::sqlite {

// SQL NULL as a parameter.
struct Null {};

class Statement {
public:
    Statement() = default;

    // Binds parameters ?1, ?2, ... in order. Texts are bound as copies.
    template <typename... Params>
    Status bind_all(const Params&... params) {
        Status status;
        int index = 1;
        (void)((status = bind(index++, params), status.ok()) && ...);
        return status;
    }
    Status bind(int index, std::int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, Null);
    Status bind(int index, const std::optional<std::string>& value);

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs to the end, discarding rows.
    Status run();

    // Column index by name; -1 when the statement yields no such column.
    int column_index(std::string_view name) const;
    bool is_null(int column) const;
    bool is_integer(int column) const;
    std::int64_t column_int64(int column) const;
    std::string column_text(int column) const;
    std::optional<std::string> column_optional_text(int column) const;

private:
    friend class Connection;
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    Status failure(int code) const;

    sqlite3* db_ = nullptr;
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

class Connection {
public:
    // Read-write, the file created when missing, extended result codes on and a busy timeout,
    // so a statement that finds the database locked retries for that long before failing.
    static Result<Connection> open(const std::filesystem::path& path, int busy_timeout_ms = 5000);

    Result<Statement> prepare(std::string_view sql);
    // Prepares, binds and runs one statement to its end.
    template <typename... Params>
    Status execute(std::string_view sql, const Params&... params) {
        auto statement = prepare(sql);
        if (!statement) return err(std::move(statement.error()));
        if (auto bound = statement->bind_all(params...); !bound) return bound;
        return statement->run();
    }
    // Runs a text of one or more statements that take no parameters.
    Status execute_batch(std::string_view sql);

    // The schema version in the database header.
    Result<std::int32_t> user_version();
    Status set_user_version(std::int32_t version);

    std::int64_t last_insert_rowid() const;
    std::string last_error() const;

private:
    struct Close {
        void operator()(sqlite3* db) const;
    };
    explicit Connection(sqlite3* db) : db_(db) {}

    std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace sorvi::managers::sqlite
