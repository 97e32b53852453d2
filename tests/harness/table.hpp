// Tables of cases (TEST_P): a row names itself and knows the line it is
// written on, and a failure in a row's test says which row it was, at that
// line, so that a reader is led to the row as well as to the check.
//
// A row is a struct whose first member is `const char* name`, which ends the
// sentence that the test's name begins, and whose last is `Where where = {}`,
// which takes the line the row is written on. A test file declares its rows
// in an inline unnamed namespace (`inline namespace {`), for PrintTo below.
#pragma once

#include "harness/where.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

// A row prints as its name, rather than as raw bytes; with
// testing::PrintToStringParamName() that name is also the case's own.
// GoogleTest finds a row's PrintTo by the row's type, in the namespace the
// row is declared in; when that is an inline namespace, also in the one
// around it, which holds this one.
template <typename Row>
requires requires(const Row& row)
{
    row.name;
}
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// While it lives, every failure of the running test names `row` and its line.
class RowTrace {
  public:
    template <typename Row>
    explicit RowTrace(const Row& row)
        : trace_(row.where.file, row.where.line, std::string("in the row ") + row.name)
    {
    }

  private:
    testing::ScopedTrace trace_;
};

// The fixture of a table whose rows are of type Row.
template <typename Row>
class Table : public testing::TestWithParam<Row> {
    RowTrace row_{Table::GetParam()};
};
