/*
 * Serves fixed column names and rows through the ResultSet interface, taking the column count from
 * the names, so a result without rows still has columns.
 */
#pragma once
// A result held in memory, for testing what is read out of rows without a server.

#include "quiz_store/dbtx.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quiz_store_test {

class FakeResultSet final : public quiz_store::ResultSet {
 public:
  using Values = std::vector<std::optional<std::string>>;
  FakeResultSet(std::vector<std::string> names, std::vector<Values> rows)
      : names_(std::move(names)), rows_(std::move(rows)) {}

  int RowCount() const override { return static_cast<int>(rows_.size()); }
  int ColumnCount() const override { return static_cast<int>(names_.size()); }
  std::string_view ColumnName(int column) const override { return names_[column]; }
  // An empty optional stands for NULL, distinct from an empty string. The view points into rows_
  // and must not outlive this object; both indexes must be in range.
  std::optional<std::string_view> Value(int row, int column) const override {
    const auto& v = rows_[row][column];
    if (!v) return std::nullopt;
    return std::string_view(*v);
  }
  std::int64_t RowsAffected() const override { return 0; }

 private:
  std::vector<std::string> names_;
  std::vector<Values> rows_;
};

}  // namespace quiz_store_test
