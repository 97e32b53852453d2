// Where a test called the harness: the file and line of the call.
//
// A harness call that can fail takes a Where, which by default is the file
// and line the call is written on. A helper that calls the harness takes one
// too and passes it on, so that a failure names the test's own line. A row
// of a table that holds one names the line the row is written on.
#pragma once

// The defaults are taken where a Where is made: at the call, for a default
// argument, and at the row, for a member of a row.
struct Where {
    const char* file = __builtin_FILE();
    int line = __builtin_LINE();
};
