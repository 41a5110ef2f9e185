#include "managers/history/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

namespace sorvi::managers::sqlite {

void Statement::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Status Statement::failure(int code) const {
    // The connection's message describes the last failed call on it; fall back to the code's text
    // when another call has since overwritten it with "not an error".
    const char* message = db_ ? sqlite3_errmsg(db_) : nullptr;
    if (!message || sqlite3_errcode(db_) == SQLITE_OK) message = sqlite3_errstr(code);
    return err(std::string(message));
}

Status Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement_.get(), index, value);
    return rc == SQLITE_OK ? Status{} : failure(rc);
}

Status Statement::bind(int index, std::string_view value) {
    const int rc = sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
    return rc == SQLITE_OK ? Status{} : failure(rc);
}

Status Statement::bind(int index, Null) {
    const int rc = sqlite3_bind_null(statement_.get(), index);
    return rc == SQLITE_OK ? Status{} : failure(rc);
}

Status Statement::bind(int index, const std::optional<std::string>& value) {
    return value ? bind(index, std::string_view(*value)) : bind(index, Null{});
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return err(failure(rc).error());
}

Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return err(std::move(row.error()));
        if (!*row) return {};
    }
}

int Statement::column_index(std::string_view name) const {
    const int count = sqlite3_column_count(statement_.get());
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(statement_.get(), i);
        if (column && name == column) return i;
    }
    return -1;
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL; }

bool Statement::is_integer(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_INTEGER;
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(statement_.get(), column); }

std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

void Connection::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Result<Connection> Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
    // SQLite creates a missing database readable by everyone the umask allows, and gives its
    // journal and WAL files the database's mode. The history holds every transcript, so a new
    // file is created here first, readable by its owner only; an existing one is left as it is.
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK) {
        return err(std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    return connection;
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement statement(db_.get(), raw);
    if (rc != SQLITE_OK) return err(last_error());
    if (!raw) return err("statement text holds no statement");
    return statement;
}

Status Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminated text; the batches are short.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return err(std::move(error));
}

Result<std::int32_t> Connection::user_version() {
    auto statement = prepare("PRAGMA user_version");
    if (!statement) return err(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return err(std::move(row.error()));
    if (!*row) return err("Query returned no rows");
    return static_cast<std::int32_t>(statement->column_int64(0));
}

Status Connection::set_user_version(std::int32_t version) {
    // A pragma takes no parameters; the value is a number of our own, never outside text.
    return execute_batch(fmt::format("PRAGMA user_version = {}", version));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_.get()); }

}  // namespace sorvi::managers::sqlite
