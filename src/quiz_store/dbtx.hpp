#pragma once
// DBTX: what the generated queries need of a database: run a statement under a
// context, with its parameters bound (never spliced into the text) and its result in
// PostgreSQL's text output form. The connection pool is one; a test can fake one.
// The service runs only QueryRow (the quiz lookup); Exec, Prepare and Query complete the
// executor the query set is written against, so a new statement needs no new interface.

#include "core/context.hpp"
#include "core/error.hpp"
#include "quiz_store/sql_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiz_store {

/// One bound parameter, in text form, with the type the server is to read it as
/// (0 lets the server infer it). An empty `text` binds NULL.
struct Param {
  std::optional<std::string> text;
  std::uint32_t typeOid = 0;

  static Param Int8(std::int64_t value) { return {std::to_string(value), 20}; }
  static Param Text(std::string value) { return {std::move(value), 25}; }
};
using Args = std::vector<Param>;

/// The rows of one statement's result, each value in the server's text output form.
class ResultSet {
 public:
  virtual ~ResultSet() = default;
  virtual int RowCount() const = 0;
  virtual int ColumnCount() const = 0;
  virtual std::string_view ColumnName(int column) const = 0;
  /// The value's text, or nothing for NULL. Valid while the ResultSet lives.
  virtual std::optional<std::string_view> Value(int row, int column) const = 0;
  /// The rows a data-changing statement affected; 0 for others.
  virtual std::int64_t RowsAffected() const = 0;
};

/// One row of a result; it keeps the result alive.
class Row {
 public:
  Row(std::shared_ptr<const ResultSet> set, int index) : set_(std::move(set)), index_(index) {}
  int ColumnCount() const { return set_->ColumnCount(); }
  std::string_view ColumnName(int column) const { return set_->ColumnName(column); }
  std::optional<std::string_view> Value(int column) const { return set_->Value(index_, column); }

 private:
  std::shared_ptr<const ResultSet> set_;
  int index_;
};

/// All rows of a result.
class Rows {
 public:
  explicit Rows(std::shared_ptr<const ResultSet> set) : set_(std::move(set)) {}
  int Count() const { return set_->RowCount(); }
  Row operator[](int index) const { return Row(set_, index); }

 private:
  std::shared_ptr<const ResultSet> set_;
};

/// The failure of a single-row query that found no row.
inline core::Error NoRows() {
  return core::Error(core::ErrorKind::kNoRows, "no rows in result set");
}

class DBTX {
 public:
  virtual ~DBTX() = default;
  /// Runs a statement and returns the number of rows it affected.
  virtual boost::asio::awaitable<core::Result<std::int64_t>> Exec(core::Context ctx, SqlText sql,
                                                                  Args args) = 0;
  /// Has the server parse and check a statement with `paramTypes` (0 = inferred)
  /// without running it. Nothing is kept: each run parses its statement again.
  virtual boost::asio::awaitable<core::Status> Prepare(core::Context ctx, SqlText sql,
                                                       std::vector<std::uint32_t> paramTypes) = 0;
  /// Runs a query and returns all its rows.
  virtual boost::asio::awaitable<core::Result<Rows>> Query(core::Context ctx, SqlText sql,
                                                           Args args) = 0;
  /// Runs a query and returns its first row, or the NoRows() failure when it has none.
  virtual boost::asio::awaitable<core::Result<Row>> QueryRow(core::Context ctx, SqlText sql,
                                                             Args args) = 0;
};

}  // namespace quiz_store
